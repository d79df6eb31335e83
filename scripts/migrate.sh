#!/usr/bin/env bash
# Applies db/migrations/NNNN_*.sql to a database, each file once, in lexical
# order, and records each applied version (the file name without ".sql") in
# schema_migrations.
#
#   migrate.sh <database-url>
#
# Each file runs in one transaction together with its schema_migrations row,
# so a failing file leaves neither a half-applied schema nor a record. An
# advisory lock serialises two migrators on the same database. Files must
# not contain their own BEGIN/COMMIT.
set -euo pipefail

(($# == 1)) || { echo "usage: $0 <database-url>" >&2; exit 2; }
url=$1
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
dir=$repo/db/migrations

psql_bin=$(command -v psql || true)
if [[ -z "$psql_bin" ]]; then
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [[ -x "$d/psql" ]]; then psql_bin=$d/psql; break; fi
  done
fi
[[ -n "$psql_bin" ]] || { echo "migrate.sh: psql not found (run scripts/deps.sh)" >&2; exit 1; }

run_psql() {
  "$psql_bin" -X -q -v ON_ERROR_STOP=1 -d "$url" "$@" </dev/null
}

# Any migrator may create the bookkeeping table; losing the race to create
# it is harmless thanks to IF NOT EXISTS inside the same lock.
run_psql -c "SET client_min_messages = warning;
SELECT pg_advisory_lock(hashtext('quelmarin-migrate'));
CREATE TABLE IF NOT EXISTS schema_migrations (
  version    text PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);
SELECT pg_advisory_unlock(hashtext('quelmarin-migrate'));" >/dev/null

applied=$(run_psql -tA -c "SELECT version FROM schema_migrations")

shopt -s nullglob
found=("$dir"/[0-9][0-9][0-9][0-9]_*.sql)
files=()
if ((${#found[@]})); then
  mapfile -t files < <(printf '%s\n' "${found[@]}" | LC_ALL=C sort)
fi

wrapper=$(mktemp)
trap 'rm -f "$wrapper"' EXIT

# One file, one transaction: the lock is taken inside it and held to its
# end, and the version is checked again under the lock, so a concurrent
# migrator that got there first makes this run a no-op (\quit ends the
# script before the file; psql -1 then commits the empty transaction).
cat >"$wrapper" <<'SQL'
SELECT pg_advisory_xact_lock(hashtext('quelmarin-migrate'));
SELECT count(*) > 0 AS already_applied FROM schema_migrations WHERE version = :'version' \gset
\if :already_applied
\echo already-applied
\quit
\endif
\i :file
INSERT INTO schema_migrations (version) VALUES (:'version');
SQL

count=0
for file in "${files[@]}"; do
  version=$(basename "$file" .sql)
  if grep -qxF -- "$version" <<<"$applied"; then
    continue
  fi
  if ! out=$(run_psql --single-transaction -v version="$version" -v file="$file" -f "$wrapper"); then
    echo "migrate.sh: $version failed" >&2
    exit 1
  fi
  if [[ "$out" == *already-applied* ]]; then
    continue
  fi
  echo "migrate.sh: applied $version"
  count=$((count + 1))
done

echo "migrate.sh: $count new migration(s), ${#files[@]} in all"
