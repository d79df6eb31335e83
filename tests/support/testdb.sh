#!/usr/bin/env bash
# Creates or drops the database of one integration test program: a copy of
# the migrated template that scripts/test.sh prepares, so that programs can
# run side by side without meeting each other's rows. CTest runs "create"
# before the program's first test and "drop" after its last.
#
#   testdb.sh create|drop NAME
#   testdb.sh new-template NAME    (an empty database, for the migrations)
#
# Reads QM_TEST_DATABASE_URL (for the cluster; the statements run in its
# "postgres" database) and QM_TEST_TEMPLATE_DATABASE. Without them it does
# nothing: the tests then skip, or use QM_TEST_DATABASE_URL as it is.
# scripts/test.sh also uses it to make the API tests' database.
set -euo pipefail

usage() { echo "usage: $0 create|drop|new-template NAME" >&2; exit 2; }
(($# == 2)) || usage
action=$1 name=$2
url=${QM_TEST_DATABASE_URL:-} template=${QM_TEST_TEMPLATE_DATABASE:-}
if [[ -z "$url" || -z "$template" ]]; then
  echo "testdb.sh: no template database given; nothing to $action"
  exit 0
fi
[[ "$name" =~ ^[a-z][a-z0-9_]*$ && "$template" =~ ^[a-z][a-z0-9_]*$ ]] ||
  { echo "testdb.sh: bad database name: $name / $template" >&2; exit 2; }

psql_bin=$(command -v psql || true)
if [[ -z "$psql_bin" ]]; then
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [[ -x "$d/psql" ]]; then psql_bin=$d/psql; break; fi
  done
fi
[[ -n "$psql_bin" ]] || { echo "testdb.sh: psql not found (run scripts/deps.sh)" >&2; exit 1; }

# The same cluster's maintenance database: a database cannot be dropped or
# copied over while we are connected to it.
if [[ "$url" =~ ^postgres(ql)?:// ]]; then
  maintenance=$(sed -E 's#^(postgres(ql)?://[^/?]*)(/[^?]*)?#\1/postgres#' <<<"$url")
else
  maintenance="$url dbname=postgres"
fi

run_psql() {
  PGCONNECT_TIMEOUT=10 "$psql_bin" -X -q -v ON_ERROR_STOP=1 -d "$maintenance" "$@" </dev/null
}

case $action in
  # A copy left by a run that was killed is replaced.
  create) run_psql -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" \
            -c "CREATE DATABASE $name TEMPLATE $template STRATEGY FILE_COPY" ;;
  drop) run_psql -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" ;;
  new-template) run_psql -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" \
                  -c "CREATE DATABASE $name" ;;
  *) usage ;;
esac
