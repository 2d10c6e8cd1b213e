#!/bin/bash
# Starts a throwaway PostgreSQL cluster for tests.
#
# Usage: start-postgres.sh <datadir> <port> <socketdir>
#
# A <datadir> without a cluster gets a new one (initdb, a self-signed server
# certificate, the test users, schema and sample row); a <datadir> that
# already holds one is simply started again. Returns once the server accepts
# connections. See README.md in this folder for users and passwords.
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 <datadir> <port> <socketdir>" >&2
  exit 2
fi
datadir=$(realpath -m "$1")
port=$2
socketdir=$(realpath -m "$3")
bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}

# PostgreSQL refuses to run as root: as root, run every server-side command
# as the postgres system user, which then owns the data and socket folders.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

mkdir -p "$datadir" "$socketdir"
if [[ $(id -u) -eq 0 ]]; then
  if ! id postgres >/dev/null 2>&1; then
    echo "$0: running as root needs the postgres system user" >&2
    exit 1
  fi
  chown postgres: "$datadir" "$socketdir"
  chmod 700 "$datadir"
  if ! runuser -u postgres -- test -w "$datadir" -a -w "$socketdir"; then
    echo "$0: the postgres user cannot reach $datadir or $socketdir (check the parent folders' permissions)" >&2
    exit 1
  fi
fi

if [[ ! -f "$datadir/PG_VERSION" ]]; then
  as_owner "$bindir/initdb" -D "$datadir" -U postgres --auth=trust --encoding=UTF8 \
    --locale=C.UTF-8 >"$datadir.initdb.log" 2>&1 || {
    cat "$datadir.initdb.log" >&2
    exit 1
  }
  rm -f "$datadir.initdb.log"

  # Self-signed server certificate (also usable as its own trusted root), and
  # an unrelated authority for tests that expect verification to fail.
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
    -keyout "$datadir/server.key" -out "$datadir/server.crt" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=other test authority" \
    -keyout "$datadir/other-ca.key" -out "$datadir/other-ca.crt" 2>/dev/null
  chmod 600 "$datadir/server.key" "$datadir/other-ca.key"
  chmod 644 "$datadir/server.crt" "$datadir/other-ca.crt"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$datadir"/server.* "$datadir"/other-ca.*
  fi

  as_owner tee -a "$datadir/postgresql.conf" >/dev/null <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$socketdir'
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
logging_collector = off
CONF

  as_owner tee "$datadir/pg_hba.conf" >/dev/null <<'HBA'
local     all  all                      trust
hostssl   all  naj_scram  127.0.0.1/32  scram-sha-256
hostssl   all  naj_md5    127.0.0.1/32  md5
HBA
  fresh=1
else
  # The port and socket folder may differ from the last run.
  as_owner tee -a "$datadir/postgresql.conf" >/dev/null <<CONF
port = $port
unix_socket_directories = '$socketdir'
CONF
  fresh=0
fi

as_owner "$bindir/pg_ctl" -D "$datadir" -l "$datadir/server.log" -w -t 60 start >/dev/null || {
  cat "$datadir/server.log" >&2
  exit 1
}

if [[ $fresh -eq 1 ]]; then
  psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$socketdir" -p "$port" -U postgres)
  "${psql[@]}" -d postgres <<'SQL'
SET password_encryption = 'scram-sha-256';
CREATE ROLE naj_scram LOGIN PASSWORD 'scram-secret';
SET password_encryption = 'md5';
CREATE ROLE naj_md5 LOGIN PASSWORD 'md5-secret';
CREATE DATABASE naj;
SQL
  "${psql[@]}" -d naj <<'SQL'
CREATE SCHEMA naj_config;
CREATE TABLE naj_config.globaloptions (inviteurl text, activationcertificate text);
INSERT INTO naj_config.globaloptions VALUES
  ('manager.example.test', E'-----BEGIN CERTIFICATE-----\nTUFOQUdFUg==\n-----END CERTIFICATE-----\n');
GRANT USAGE ON SCHEMA naj_config TO naj_scram, naj_md5;
GRANT SELECT ON naj_config.globaloptions TO naj_scram, naj_md5;
SQL
fi
