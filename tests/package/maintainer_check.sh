#!/usr/bin/env bash
# Runs inside the test root (scripts/package_test.sh) after install_check.sh:
# the maintainer scripts across reinstall, upgrade, remove, install and
# purge, with an operator's edited configuration and some data in place.
#
#   maintainer_check.sh <package.deb> <newer-package.deb>
set -euo pipefail

deb=$1
newer=$2
fail() { echo "maintainer_check: FAIL: $*" >&2; exit 1; }
ok() { echo "maintainer_check: ok: $*"; }

# The operator's state: an edited configuration file, the env file with a
# variable of their own, a folder mode of their choice and some data.
echo "REDIS_POOL_SIZE=8" >>/etc/quelmarin/config.conf
echo "ALLOWED_ORIGINS=https://panel.example.com" >>/etc/quelmarin/env
chmod 0750 /var/lib/quelmarin
echo keep >/var/lib/quelmarin/backups/site-1.tar.gz
mkdir -p /etc/quelmarin/ssl/example.com
echo cert >/etc/quelmarin/ssl/example.com/fullchain.pem

snapshot() {
  local f
  for f in /etc/quelmarin/config.conf /etc/quelmarin/env /var/lib/quelmarin/backups/site-1.tar.gz \
    /etc/quelmarin/ssl/example.com/fullchain.pem; do
    printf '%s %s\n' "$(stat -c '%a %U' "$f")" "$(sha256sum "$f")"
  done
  stat -c '%n %a' /var/lib/quelmarin
}
before=$(snapshot)

dpkg_quiet() { dpkg --force-confold "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg $*"; }; }

# Each step, then: is the operator's state unchanged, is the server there?
steps=(
  "reinstall|-i $deb|yes"
  "upgrade|-i $newer|yes"
  "remove|-r quelmarin-server|no"
  "install after remove|-i $deb|yes"
)
for step in "${steps[@]}"; do
  IFS='|' read -r name args present <<<"$step"
  # shellcheck disable=SC2086  # the arguments are words
  dpkg_quiet $args
  [[ "$(snapshot)" == "$before" ]] || { diff <(echo "$before") <(snapshot) >&2 || true; fail "$name changed the operator's files"; }
  if [[ "$present" == yes ]]; then
    [[ -x /usr/bin/quelmarin-server ]] || fail "$name: no /usr/bin/quelmarin-server"
  else
    [[ ! -e /usr/bin/quelmarin-server ]] || fail "$name: /usr/bin/quelmarin-server is still there"
  fi
  ok "$name keeps the configuration, the JWT secret and the data"
done

old_secret=$(grep '^JWT_SECRET=' /etc/quelmarin/env)
dpkg_quiet --purge quelmarin-server
[[ ! -e /etc/quelmarin/config.conf && ! -e /etc/quelmarin/env ]] || fail "purge left config.conf or env"
[[ -f /var/lib/quelmarin/backups/site-1.tar.gz ]] || fail "purge removed a backup"
[[ -f /etc/quelmarin/ssl/example.com/fullchain.pem ]] || fail "purge removed a certificate"
ok "purge removes config.conf and env, keeps backups and certificates"

dpkg_quiet -i "$deb"
new_secret=$(grep '^JWT_SECRET=' /etc/quelmarin/env) || fail "no JWT secret after install following purge"
[[ "$new_secret" != "$old_secret" ]] || fail "the purged secret came back"
grep -qx 'REDIS_POOL_SIZE=8' /etc/quelmarin/config.conf && fail "the purged configuration came back"
ok "install after purge makes a fresh configuration and a new secret"
