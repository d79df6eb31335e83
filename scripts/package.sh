#!/usr/bin/env bash
# Builds the Debian packages build-package/quelmarin-server_<version>_amd64.deb
# and, when the agent is built, build-package/quelmarin-agent_<version>_amd64.deb;
# prints the agent's path (when made) and then the server's as the last line.
#
#   scripts/package.sh
#
# By default the release binaries are built first into build-release/
# (Release, no tests, as scripts/run.sh does). QM_PACKAGE_BUILD_DIR=<dir>
# takes quelmarin-server and quelmarin-ctl from an existing build folder
# instead (any build type: the copies are stripped).
#
# Version: VERSION of project() in CMakeLists.txt. In a git checkout whose
# HEAD does not carry the tag v<version>, "+git<commit time, UTC,
# YYYYMMDDHHMMSS>.<short hash>" follows, so a later commit sorts higher and
# a tagged release lower than its successors; a tree with uncommitted
# changes adds ".dirty". QM_PACKAGE_VERSION replaces the whole version.
#
# Contents: /usr/bin/quelmarin-server, /usr/bin/quelmarin-ctl,
# /usr/sbin/quelmarin-migrate, /usr/share/quelmarin-server/{db/migrations,
# scripts/migrate.sh, openapi.yaml}, /usr/share/doc/quelmarin-server/,
# /etc/quelmarin/config.conf (configuration file), and the unit
# /lib/systemd/system/quelmarin-server.service. The maintainer scripts are
# in packaging/deb/.
# The agent's package: /usr/bin/quelmarin-agent, its unit
# /lib/systemd/system/quelmarin-agent.service, nginx's panel include
# /etc/nginx/conf.d/quelmarin.conf (a configuration file), the folders
# /etc/nginx/quelmarin-sites and /var/log/quelmarin, and
# /usr/share/doc/quelmarin-agent/; postinst makes /etc/quelmarin/agent.conf
# (0600) when missing. It depends on nginx, php-fpm, zip, mariadb-client, zstd and certbot. Files and
# maintainer scripts in packaging/agent/ (the unit is packaging/deb/'s). Made only when the build has a
# quelmarin-agent (the target exists).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
out=$repo/build-package
src=$repo/packaging/deb
cd "$repo"

die() { echo "package.sh: $*" >&2; exit 1; }

bash scripts/deps.sh

# --- version --------------------------------------------------------------------
version=${QM_PACKAGE_VERSION:-}
if [[ -z "$version" ]]; then
  version=$(sed -nE 's/^project\(quelmarin[^)]*VERSION ([0-9][0-9.]*).*/\1/p' CMakeLists.txt | head -n 1)
  [[ -n "$version" ]] || die "no VERSION in project() of CMakeLists.txt"
  if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    if [[ "$(git -C "$repo" tag --points-at HEAD)" != *"v$version"* ]]; then
      stamp=$(TZ=UTC git -C "$repo" log -1 --date=format-local:%Y%m%d%H%M%S --format=%cd)
      version+="+git$stamp.$(git -C "$repo" rev-parse --short=8 HEAD)"
    fi
    if [[ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]]; then
      version+=".dirty"
    fi
  fi
fi
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || die "not a Debian version: $version"

# --- binaries -------------------------------------------------------------------
if [[ -n "${QM_PACKAGE_BUILD_DIR:-}" ]]; then
  build=$(cd "$QM_PACKAGE_BUILD_DIR" && pwd -P) || die "no folder $QM_PACKAGE_BUILD_DIR"
else
  build=$repo/build-release
  mkdir -p "$build"
  if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  if ! cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF \
    >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    exit 1
  fi
  targets=(quelmarin-server quelmarin-ctl)
  if ninja -C "$build" -t query quelmarin-agent >/dev/null 2>&1; then
    targets+=(quelmarin-agent)
  fi
  cmake --build "$build" -j2 --target "${targets[@]}"
fi
for b in quelmarin-server quelmarin-ctl; do
  [[ -x "$build/$b" ]] || die "$build/$b is missing (build it, or unset QM_PACKAGE_BUILD_DIR)"
done

# --- file tree ------------------------------------------------------------------
mkdir -p "$out"
root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"

doc=$root/usr/share/doc/quelmarin-server
share=$root/usr/share/quelmarin-server
install -d -m 755 "$root/usr/bin" "$root/usr/sbin" "$share/db/migrations" "$share/scripts" \
  "$doc/examples" "$root/etc/quelmarin" "$root/lib/systemd/system" "$root/DEBIAN"
for b in quelmarin-server quelmarin-ctl; do
  strip --strip-unneeded -o "$root/usr/bin/$b" "$build/$b"
  chmod 755 "$root/usr/bin/$b"
done
install -m 755 "$src/quelmarin-migrate" "$root/usr/sbin/quelmarin-migrate"
install -m 644 db/migrations/[0-9][0-9][0-9][0-9]_*.sql "$share/db/migrations/"
install -m 755 scripts/migrate.sh "$share/scripts/migrate.sh"
install -m 644 docs/openapi.yaml "$share/openapi.yaml"
install -m 644 README.md docs/*.md "$doc/"
install -m 644 "$src/copyright" "$doc/copyright"
install -m 644 "$src/config.conf" "$doc/examples/config.conf"
# Root only: a password in DATABASE_URL or REDIS_PASSWORD is a secret.
install -m 640 "$src/config.conf" "$root/etc/quelmarin/config.conf"
install -m 644 "$src/quelmarin-server.service" "$root/lib/systemd/system/quelmarin-server.service"
for s in postinst prerm postrm; do
  install -m 755 "$src/$s" "$root/DEBIAN/$s"
done
echo /etc/quelmarin/config.conf >"$root/DEBIAN/conffiles"

# --- control --------------------------------------------------------------------
# make_deb NAME ROOT CONTROL_IN EXTRA_DEPENDS BINARIES...: the control file
# (library dependencies from dpkg-shlibdeps, which wants a debian/control to
# look at and reads only the package's name from it), md5sums, the package.
make_deb() {
  local name=$1 tree=$2 control_in=$3 extra=$4
  shift 4
  local shl b shlibs size args=()
  shl=$(mktemp -d)
  mkdir "$shl/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" >"$shl/debian/control"
  for b in "$@"; do args+=("-e$tree$b"); done
  shlibs=$(cd "$shl" && dpkg-shlibdeps -O --warnings=0 "${args[@]}" | sed -n 's/^shlibs:Depends=//p')
  rm -rf "$shl"
  [[ -n "$shlibs" ]] || die "dpkg-shlibdeps found no libraries for $name"
  size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
  sed -e "s|@VERSION@|$version|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$shlibs, $extra|" \
    "$control_in" >"$tree/DEBIAN/control"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
  chmod 644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
  [[ -f "$tree/DEBIAN/conffiles" ]] && chmod 644 "$tree/DEBIAN/conffiles"
  local deb=$out/${name}_${version}_amd64.deb
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
  echo "package.sh: built $(basename "$deb") ($(du -h "$deb" | cut -f1))" >&2
  echo "$deb"
}

# --- the agent's package ----------------------------------------------------------
agent_deb=""
if [[ -x "$build/quelmarin-agent" ]]; then
  aroot=$(mktemp -d "$out/agent-root.XXXXXX")
  trap 'rm -rf "$root" "$aroot"' EXIT
  chmod 755 "$aroot"
  asrc=$repo/packaging/agent
  adoc=$aroot/usr/share/doc/quelmarin-agent
  install -d -m 755 "$aroot/usr/bin" "$aroot/lib/systemd/system" "$aroot/etc/nginx/conf.d" \
    "$aroot/etc/nginx/quelmarin-sites" "$aroot/var/log/quelmarin" "$adoc" "$aroot/DEBIAN"
  strip --strip-unneeded -o "$aroot/usr/bin/quelmarin-agent" "$build/quelmarin-agent"
  chmod 755 "$aroot/usr/bin/quelmarin-agent"
  install -m 644 "$src/quelmarin-agent.service" "$aroot/lib/systemd/system/quelmarin-agent.service"
  install -m 644 "$asrc/nginx-quelmarin.conf" "$aroot/etc/nginx/conf.d/quelmarin.conf"
  install -m 644 docs/agent-protocol.md docs/configuration.md "$adoc/"
  install -m 644 "$src/copyright" "$adoc/copyright"
  for s in postinst prerm postrm; do
    install -m 755 "$asrc/$s" "$aroot/DEBIAN/$s"
  done
  echo /etc/nginx/conf.d/quelmarin.conf >"$aroot/DEBIAN/conffiles"
  agent_deb=$(make_deb quelmarin-agent "$aroot" "$asrc/control.in" "nginx, php-fpm, zip, mariadb-client, zstd, certbot" /usr/bin/quelmarin-agent)
  echo "$agent_deb"
fi

# --- the server's package ----------------------------------------------------------
# migrate.sh runs psql.
deb=$(make_deb quelmarin-server "$root" "$src/control.in" "postgresql-client" \
  /usr/bin/quelmarin-server /usr/bin/quelmarin-ctl)
echo "$deb"
