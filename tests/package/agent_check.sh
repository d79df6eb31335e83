#!/usr/bin/env bash
# Runs inside the test root (scripts/package_test.sh), in a network
# namespace of its own, with quelmarin-agent installed beside the server:
# what the package and its postinst made, nginx accepting the panel's
# include, and the maintainer scripts across reinstall, remove and purge.
#
#   agent_check.sh <quelmarin-agent.deb>
set -euo pipefail

deb=$1
fail() { echo "agent_check: FAIL: $*" >&2; exit 1; }
ok() { echo "agent_check: ok: $*"; }

[[ -x /usr/bin/quelmarin-agent ]] || fail "no /usr/bin/quelmarin-agent"
# The server's health check looks the agent up on its search path.
[[ "$(command -v quelmarin-agent)" == /usr/bin/quelmarin-agent ]] || fail "quelmarin-agent is not on PATH"
[[ -f /lib/systemd/system/quelmarin-agent.service ]] || fail "no unit"
conf=/etc/quelmarin/agent.conf
[[ "$(stat -c '%a %U %G' "$conf")" == "600 root root" ]] || fail "agent.conf is $(stat -c '%a %U %G' "$conf")"
grep -qx 'NODE_ID=' "$conf" && grep -qx 'AGENT_TOKEN=' "$conf" || fail "agent.conf lacks the NODE_ID and AGENT_TOKEN lines"
for d in /etc/nginx/quelmarin-sites /var/log/quelmarin; do
  [[ -d "$d" ]] || fail "no folder $d"
done
dpkg -s nginx >/dev/null 2>&1 || fail "nginx was not installed with the agent"
dpkg-query -W -f='${Depends}' quelmarin-agent | grep -q 'php-fpm' || fail "the package does not depend on php-fpm"
ok "postinst made agent.conf (0600), the folders; nginx and php-fpm came with it"

# nginx takes the panel's include as it is, with a site in its folder.
cat >/etc/nginx/quelmarin-sites/probe.test.conf <<'CONF'
server { listen 80; server_name probe.test; root /var/www/html; }
CONF
out=$(/usr/sbin/nginx -t 2>&1) || fail "nginx -t with the panel's include: $out"
rm /etc/nginx/quelmarin-sites/probe.test.conf
ok "nginx -t accepts /etc/nginx/conf.d/quelmarin.conf"

dpkg_quiet() { dpkg --force-confold "$@" >/tmp/dpkg-agent.log 2>&1 || { cat /tmp/dpkg-agent.log >&2; fail "dpkg $*"; }; }

# The operator's key survives reinstall and remove.
sed -i 's/^NODE_ID=$/NODE_ID=5f2b8c1e-9a3d-4e6f-8b7a-1c2d3e4f5a6b/' "$conf"
before=$(sha256sum "$conf")
dpkg_quiet -i "$deb"
[[ "$(sha256sum "$conf")" == "$before" ]] || fail "reinstall changed agent.conf"
dpkg_quiet -r quelmarin-agent
[[ ! -e /usr/bin/quelmarin-agent ]] || fail "remove left the binary"
[[ "$(sha256sum "$conf")" == "$before" ]] || fail "remove changed agent.conf"
[[ -x /usr/bin/quelmarin-server ]] || fail "removing the agent removed the server"
ok "reinstall and remove keep agent.conf and the server"

dpkg_quiet --purge quelmarin-agent
[[ ! -e "$conf" ]] || fail "purge left agent.conf"
[[ ! -e /etc/nginx/conf.d/quelmarin.conf ]] || fail "purge left nginx's panel include"
[[ -f /etc/quelmarin/config.conf ]] || fail "purging the agent removed the server's configuration"
dpkg_quiet -i "$deb"
grep -qx 'NODE_ID=' "$conf" || fail "install after purge did not make a fresh agent.conf"
ok "purge removes agent.conf and the include; install after purge makes them again"
