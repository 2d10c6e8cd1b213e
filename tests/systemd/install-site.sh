#!/bin/sh
# Runs inside the container of tests/systemd/run: makes it a site as an
# installation would be, with its own PostgreSQL over TLS.
#   NAJ_PASSWORD=... install-site.sh    (letters, digits and dashes)
# The cluster that Debian's package made (TLS on, its self-signed
# certificate) takes TCP logins only over TLS; database naj holds
# naj_config.globaloptions with one row, readable by user naj with that
# password (which stays off every command line: the journal records the
# command line of each process with its messages).
# Writes /etc/najdb.conf (mode 0600) naming it, and the driver folders with
# one driver, one signature and a catalog file listing them.
set -eu
password=$NAJ_PASSWORD
hba=/etc/postgresql/15/main/pg_hba.conf

{
  echo "local   all   postgres                 peer"
  echo "hostssl naj   naj       127.0.0.1/32   scram-sha-256"
  echo "host    all   all       0.0.0.0/0      reject"
} >"$hba"
systemctl reload postgresql@15-main

runuser -u postgres -- psql -q -v ON_ERROR_STOP=1 <<SQL
CREATE ROLE naj LOGIN PASSWORD '$password';
CREATE DATABASE naj;
\connect naj
CREATE SCHEMA naj_config;
CREATE TABLE naj_config.globaloptions (inviteurl text, activationcertificate text);
INSERT INTO naj_config.globaloptions VALUES
  ('manager.example.test', E'-----BEGIN CERTIFICATE-----\\nTUFOQUdFUg==\\n-----END CERTIFICATE-----\\n');
GRANT USAGE ON SCHEMA naj_config TO naj;
GRANT SELECT ON naj_config.globaloptions TO naj;
SQL

mkdir -p /opt/naj/var/drivers/branded/catalog
printf 'driver one\n' >/opt/naj/var/drivers/branded/one.exe
printf 'signature of one\n' >/opt/naj/var/drivers/branded/one.exe.sig
cat >/opt/naj/var/drivers/branded/catalog/one.xml <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<brandedDriver>
  <packageName>one</packageName>
  <displayName>One</displayName>
  <version>1.0</version>
  <filename>one.exe</filename>
  <order>1</order>
</brandedDriver>
XML

umask 077
cat >/etc/najdb.conf <<EOF
PTBASE=naj
PGHOST=127.0.0.1
DBUSER=naj
DBPASS=$password
EOF
