#!/bin/bash
# Stops a cluster started by start-postgres.sh. The data folder is kept, so
# start-postgres.sh can start it again; remove it yourself when done.
#
# Usage: stop-postgres.sh <datadir>
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <datadir>" >&2
  exit 2
fi
datadir=$(realpath -m "$1")
bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}

if [[ ! -f "$datadir/postmaster.pid" ]]; then
  exit 0
fi
if [[ $(id -u) -eq 0 ]]; then
  runuser -u postgres -- "$bindir/pg_ctl" -D "$datadir" -m fast -w -t 60 stop >/dev/null
else
  "$bindir/pg_ctl" -D "$datadir" -m fast -w -t 60 stop >/dev/null
fi
