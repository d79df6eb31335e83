#!/usr/bin/env bash
# Install test of the Debian packages: builds them (scripts/package.sh),
# checks the units with systemd-analyze verify, installs the server's
# package (and the agent's beside it, when the build has the agent) with
# their dependencies into a clean Debian 12 root, starts PostgreSQL and Redis
# there, migrates, and checks that the installed server answers
# GET /api/ping and stops cleanly; then runs the maintainer scripts through
# reinstall, upgrade, remove, install and purge (tests/package/*.sh); the
# agent's package: its files, agent.conf, nginx -t with the panel's
# include, and its own reinstall, remove and purge (agent_check.sh).
#
#   scripts/package_test.sh
#
# Root only (debootstrap, chroot, namespaces). The clean root comes from
# debootstrap (minbase, bookworm, the Debian mirror of this machine's apt
# sources, or QM_PACKAGE_TEST_MIRROR) once and is kept as a tarball, with
# the downloaded packages, in QM_PACKAGE_TEST_CACHE (default
# /var/cache/quelmarin-package-test, outside the checkout so that a fresh
# clone, as CI makes, finds it); every run unpacks a fresh copy and throws
# it away.
# Each step runs in mount and PID namespaces of its own, so every mount
# and process of the root ends with it; the services and the server run
# with a network namespace of their own too (ports 5432, 6379 and 8080 of
# this machine are not touched). QM_PACKAGE_BUILD_DIR is passed on to
# package.sh (take the binaries from an existing build folder).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cache=${QM_PACKAGE_TEST_CACHE:-/var/cache/quelmarin-package-test}
suite=bookworm
t0=$SECONDS

die() { echo "package_test.sh: $*" >&2; exit 1; }
log() { printf '== %s (%ss)\n' "$*" $((SECONDS - t0)); }

[[ $(id -u) -eq 0 ]] || die "run as root"
cd "$repo"
# shellcheck source=scripts/namespaces.sh
source "$repo/scripts/namespaces.sh"
# Exit status 3 (as node_env.sh --check): this machine cannot run the test.
why=$(namespaces_check) || { echo "package_test.sh: cannot make the namespaces: $why" >&2; exit 3; }
exec </dev/null
bash scripts/deps.sh

work=""
# shellcheck disable=SC2317  # called through the EXIT trap
cleanup() {
  local rc=$?
  ((rc == 0)) || echo "== FAIL (status $rc, $((SECONDS - t0))s)"
  [[ -n "$work" && -d "$work" ]] || return 0
  # The namespaces took their mounts with them; this is the guard against
  # removing anything through a mount that is still there.
  local m
  while read -r m; do umount -l "$m" 2>/dev/null || true; done < <(awk -v w="$work/" 'index($2, w) == 1 {print $2}' /proc/self/mounts | sort -r)
  if awk -v w="$work/" 'index($2, w) == 1 {found = 1} END {exit !found}' /proc/self/mounts; then
    echo "package_test.sh: mounts remain below $work; not removing it" >&2
    return 0
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the package ------------------------------------------------------------------
log "building the package"
debs=$(bash scripts/package.sh)
deb=$(tail -n 1 <<<"$debs")
[[ -f "$deb" ]] || die "package.sh made no package"
agent_deb=$(grep '/quelmarin-agent_[^/]*\.deb$' <<<"$debs" || true)
mkdir -p "$cache/archives/partial"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/qm-package-test.XXXXXX")
chmod 755 "$work"

# The same package with a higher version, for the upgrade step.
mkdir "$work/newer"
dpkg-deb -R "$deb" "$work/newer/tree"
version=$(sed -n 's/^Version: //p' "$work/newer/tree/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version.1/" "$work/newer/tree/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/newer/tree" "$work/newer/quelmarin-server_${version}.1_amd64.deb" >/dev/null

# --- the unit -----------------------------------------------------------------------
# verify checks the ExecStart binary and the units it depends on inside
# --root: the package's files plus this machine's systemd units. It exits 0
# on mere warnings (an unknown key, a bad value), so any output fails too.
log "systemd-analyze verify"
mkdir -p "$work/unit/lib/systemd/system"
cp -a /lib/systemd/system/. "$work/unit/lib/systemd/system/"
dpkg-deb -x "$deb" "$work/unit"
units=(quelmarin-server.service)
if [[ -n "$agent_deb" ]]; then
  dpkg-deb -x "$agent_deb" "$work/unit"
  units+=(quelmarin-agent.service)
fi
for unit in "${units[@]}"; do
  if ! verify=$(systemd-analyze --root="$work/unit" verify "/lib/systemd/system/$unit" 2>&1) ||
    [[ -n "$verify" ]]; then
    echo "$verify" >&2
    die "systemd-analyze verify rejects $unit"
  fi
  echo "package_test.sh: ok: systemd-analyze verify accepts $unit"
done
rm -rf "$work/unit"

# --- the clean root -------------------------------------------------------------------
# The Debian mirror of this machine's apt sources that serves the suite:
# deb822 stanzas whose Suites name it, then one-line "deb" entries.
mirror() {
  if [[ -n "${QM_PACKAGE_TEST_MIRROR:-}" ]]; then
    echo "$QM_PACKAGE_TEST_MIRROR"
    return
  fi
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    awk -v s="$suite" '
      function flush() { if (uri != "" && ok) print uri; uri = ""; ok = 0 }
      /^[[:space:]]*$/ { flush(); next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) ok = 1 }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r "$f" ]] || continue
    sed -E 's/\[[^]]*\] //' "$f" | awk -v s="$suite" '$1 == "deb" && $3 == s { print $2 }'
  done
}

base=$cache/$suite-minbase.tar
if [[ ! -s "$base" ]]; then
  url=$(mirror | head -n 1) || true
  [[ -n "$url" ]] || die "no Debian mirror for $suite in this machine's apt sources (set QM_PACKAGE_TEST_MIRROR)"
  log "debootstrap $suite from $url (once; kept as $base)"
  timeout 1200 debootstrap --variant=minbase --cache-dir="$cache/archives" "$suite" "$work/base" "$url" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; die "debootstrap failed"; }
  rm -f "$work/base/etc/resolv.conf" "$work/base/var/cache/apt/archives/"*.deb
  tar -C "$work/base" --numeric-owner -cf "$base.tmp" . && mv "$base.tmp" "$base"
  rm -rf --one-file-system "$work/base"
fi

log "unpacking a fresh root"
root=$work/root
mkdir "$root"
tar -C "$root" --numeric-owner -xf "$base"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# Package scripts must not start daemons in the root: the test starts them
# itself, in a network namespace of its own.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
# A throw-away root needs no fsync from dpkg.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/qm-unsafe-io"
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/tmp/qm"
cp "$deb" "$work/newer/"*.deb tests/package/*.sh "$root/tmp/qm/"
pkg=/tmp/qm/$(basename "$deb")
agent_pkg=()
if [[ -n "$agent_deb" ]]; then
  cp "$agent_deb" "$root/tmp/qm/"
  agent_pkg=("/tmp/qm/$(basename "$agent_deb")")
fi
newer=$(ls "$root"/tmp/qm/*.1_amd64.deb)
newer=/tmp/qm/$(basename "$newer")

# in_root SECONDS net|nonet COMMAND...: runs a command in the root, in fresh
# mount and PID namespaces (and a network namespace with only loopback for
# "nonet"), with /proc, /dev, /run and the package cache mounted; after
# SECONDS it is killed, and with it every process it started there.
in_root() {
  local flags=(--mount --pid --fork --kill-child) limit=$1 net=$2
  shift 2
  [[ "$net" == nonet ]] && flags+=(--net)
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout -k 10 "$limit" unshare "${flags[@]}" -- bash -euo pipefail -c '
    root=$1 archives=$2 net=$3
    shift 3
    [[ "$net" == nonet ]] && ip link set lo up
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"' _ "$root" "$cache/archives" "$net" "$@"
}

log "installing the package and the services into the root"
install_all() {
  in_root 900 net apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-confold -o Acquire::http::Timeout=60 \
    "$pkg" "${agent_pkg[@]}" postgresql-15 redis-server >"$work/apt.log" 2>&1
}
if ! install_all; then
  # The kept package lists may have gone stale on the mirror.
  in_root 600 net apt-get update -q -o Acquire::http::Timeout=60 >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; die "apt-get update failed"; }
  install_all || { tail -n 40 "$work/apt.log" >&2; die "apt-get install of the package failed"; }
fi
grep -E '^quelmarin-(server|agent): ' "$work/apt.log" || true

log "starting the installed server"
in_root 300 nonet bash /tmp/qm/install_check.sh

if ((${#agent_pkg[@]})); then
  log "the agent's package"
  in_root 300 nonet bash /tmp/qm/agent_check.sh "${agent_pkg[0]}"
fi

log "maintainer scripts"
in_root 300 nonet bash /tmp/qm/maintainer_check.sh "$pkg" "$newer"

log "PASS"
