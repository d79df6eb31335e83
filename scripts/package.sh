#!/usr/bin/env bash
# Builds the Debian package build-package/quelmarin-server_<version>_amd64.deb
# and prints its path as the last line.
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
  cmake --build "$build" -j2 --target quelmarin-server quelmarin-ctl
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
# dpkg-shlibdeps wants a debian/control to look at; it reads only the
# package's name from it.
shl=$(mktemp -d)
trap 'rm -rf "$root" "$shl"' EXIT
mkdir "$shl/debian"
printf 'Source: quelmarin-server\n\nPackage: quelmarin-server\nArchitecture: amd64\n' >"$shl/debian/control"
shlibs=$(cd "$shl" && dpkg-shlibdeps -O --warnings=0 \
  -e"$root/usr/bin/quelmarin-server" -e"$root/usr/bin/quelmarin-ctl" | sed -n 's/^shlibs:Depends=//p')
[[ -n "$shlibs" ]] || die "dpkg-shlibdeps found no libraries"
# migrate.sh runs psql.
depends="$shlibs, postgresql-client"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  "$src/control.in" >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

deb=$out/quelmarin-server_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package.sh: built $(basename "$deb") ($(du -h "$deb" | cut -f1))"
echo "$deb"
