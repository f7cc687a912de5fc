#!/usr/bin/env bash
# Creates a fresh test installation database from installation/schema.sql.
#
# usage: installation/create-db.sh TARGET
#   TARGET  a server database "host/port:/path/name.fdb" (or "host:/path"), or a local file
#           path, which is created with the embedded engine (no server needed)
# The credentials come from ISC_USER and ISC_PASSWORD (ISC_USER defaults to SYSDBA). The
# database gets page size 8192 and default character set UTF8. An existing database is never
# overwritten: the create fails instead.
set -euo pipefail

usage() {
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  "") usage >&2; exit 2 ;;
esac
if (($# != 1)); then
  usage >&2
  exit 2
fi

target=$1
here=$(cd "$(dirname "$0")" && pwd)
schema="$here/schema.sql"
isql=$(command -v isql-fb || command -v isql || true)
if [[ -z "$isql" ]]; then
  echo "create-db.sh: isql-fb not found (package firebird3.0-utils)" >&2
  exit 1
fi
if [[ "$target" == *"'"* ]]; then
  echo "create-db.sh: the target must not contain a single quote" >&2
  exit 2
fi

user=${ISC_USER:-SYSDBA}
password=${ISC_PASSWORD:-}
export ISC_USER=$user ISC_PASSWORD=$password

work=$(mktemp -d "${TMPDIR:-/tmp}/nuvsec-create-db.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs isql on the script $1; -b stops at the first error.
run_isql() {
  "$isql" -q -b -ch UTF8 -i "$1"
}

cat >"$work/create.sql" <<SQL
SET SQL DIALECT 3;
CREATE DATABASE '$target' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;
SQL
if ! run_isql "$work/create.sql"; then
  echo "create-db.sh: creating $target failed" >&2
  exit 1
fi

# Building the schema commits every statement; without forced writes that takes a fraction of
# the time. The finished database gets them back.
gfix=$(command -v gfix || true)
[[ -n "$gfix" ]] && "$gfix" -write async "$target" || true

cat >"$work/schema.sql" <<SQL
CONNECT '$target';
INPUT '$schema';
SQL
if ! run_isql "$work/schema.sql"; then
  # Leave nothing half-built behind.
  cat >"$work/drop.sql" <<SQL
CONNECT '$target';
DROP DATABASE;
SQL
  run_isql "$work/drop.sql" || echo "create-db.sh: could not drop the half-built $target" >&2
  echo "create-db.sh: building the schema in $target failed" >&2
  exit 1
fi
if [[ -n "$gfix" ]] && ! "$gfix" -write sync "$target"; then
  echo "create-db.sh: could not turn forced writes back on in $target" >&2
  exit 1
fi
