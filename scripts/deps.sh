#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Fast and silent when everything is present: dpkg-query decides, and
# apt-get (with its index update) only runs for what is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make
  # libraries
  libboost1.81-dev libboost-system1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libhiredis-dev libssl-dev libargon2-dev libcrypt-dev libzip-dev
  libmagic-dev libfmt-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # services for running and testing
  postgresql-15 postgresql-client-15 redis-server redis-tools
  # black-box tests
  python3 python3-pytest python3-yaml python3-jsonschema python3-pytest-timeout python3-requests python3-psycopg2 python3-redis
  python3-websocket
  # the Debian package and its install test (scripts/package.sh, package_test.sh)
  dpkg-dev debootstrap systemd
  # what the scripts themselves call
  procps iproute2 openssl util-linux debianutils coreutils
  # the whole node (scripts/node_env.sh: the whole-node test, try-node.sh,
  # bench/agent_jobs.sh): the web server and PHP the agent configures, the
  # account tools it runs, curl to fetch the sites inside the namespace, and
  # socat to forward try-node's loopback port into the namespace
  nginx php-fpm passwd curl socat
  # the archivers the agent runs as a site's owner (file.archive.requested)
  zip tar
  # the certificate jobs: the ACME client the agent runs, and the local
  # ACME server the whole node issues from
  certbot pebble
  # the site databases the agent keeps (MariaDB over its local socket) and
  # the compressor of its site backups
  mariadb-server mariadb-client zstd
)
# Node.js for the OpenAPI checks of scripts/test.sh, whose tools
# scripts/npm_lock_install.py installs (Debian's npm would bring some 300
# packages more), and the CA certificates it reaches the registry with. A
# Node.js from elsewhere is kept.
command -v node >/dev/null || packages+=(nodejs)
packages+=(ca-certificates)

# Wanted but not required: without them the checks that use them skip.
# Chromium, for the browser check (tests/api/test_browser.py), brings some
# 140 packages, more than a third of a bare machine's install: it is
# installed only when asked for (QM_TEST_BROWSER=1); once present, the check
# runs on every run.
optional=()
if [[ "${QM_TEST_BROWSER:-0}" == 1 ]]; then optional+=(chromium); fi

# One dpkg-query for the whole list; names it does not know count as missing.
declare -A have=()
while read -r name state; do
  if [[ "$state" == "installed" ]]; then have[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" "${optional[@]}" 2>/dev/null || true)

missing=()
for p in "${packages[@]}"; do
  [[ -n "${have[$p]:-}" ]] || missing+=("$p")
done
missing_optional=()
for p in "${optional[@]}"; do
  [[ -n "${have[$p]:-}" ]] || missing_optional+=("$p")
done

if ((${#missing[@]} == 0 && ${#missing_optional[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  if ((${#missing[@]} == 0)); then
    echo "deps.sh: optional packages missing (their checks skip): ${missing_optional[*]}" >&2
    exit 0
  fi
  echo "deps.sh: missing packages: ${missing[*]}" >&2
  echo "deps.sh: run this script as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Package scripts must not start daemons here: a distribution PostgreSQL or
# Redis on the default ports is of no use to us (scripts/services.sh runs our
# own on other ports) and would only hold memory and ports. A policy-rc.d
# that refuses every start does that; we only add one if none exists.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e "$policy" ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if ((own_policy)); then rm -f "$policy"; fi; }
trap cleanup EXIT

# No default cluster either. postgresql-common's createcluster.conf includes
# the drop-in folder createcluster.d, so a file there switches the "main"
# cluster off without touching the file that ucf manages.
if ! dpkg-query -W -f='${db:Status-Status}' postgresql-common 2>/dev/null | grep -qx installed; then
  mkdir -p /etc/postgresql-common/createcluster.d
  echo "create_main_cluster = false" >/etc/postgresql-common/createcluster.d/quelmarin.conf
fi

if ! apt-get update -qq </dev/null; then
  ((${#missing[@]} == 0)) || exit 1
  echo "deps.sh: could not update the package index: ${missing_optional[*]} not installed, the checks that need them will skip" >&2
  exit 0
fi
if ((${#missing[@]})); then
  echo "deps.sh: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-confold "${missing[@]}" </dev/null
fi
if ((${#missing_optional[@]})); then
  echo "deps.sh: installing ${missing_optional[*]}"
  if ! apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-confold "${missing_optional[@]}" </dev/null; then
    echo "deps.sh: could not install ${missing_optional[*]}: the checks that need them will skip" >&2
  fi
fi
