#!/bin/bash
# Runs inside the booted container of tests/systemd/run, as its root:
#   checks.sh PACKAGE.deb
# Installs the package, checks it under the container's systemd from the
# state without configuration to the purge, and prints one line per check
# ("ok - ..." or "FAIL - ..." with what was seen) and the figures measured.
# Exits 1 when a check failed.

# Checks hand whole commands to bash -c in single quotes, to expand there.
# shellcheck disable=SC2016
set -uo pipefail

package=$1
here=$(dirname "$0")
url=http://127.0.0.1:50502
config=/etc/najdb.conf
catalog=/opt/naj/var/drivers/branded/catalog
password="naj-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
failures=0
figures=()

ok() { echo "ok - $1"; }
fail() {
  echo "FAIL - $1"
  [ -n "${2:-}" ] && printf '%s\n' "$2" | sed 's/^/    /'
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: the command's success is the check's.
check() {
  local description=$1 output
  shift
  if output=$("$@" 2>&1); then ok "$description"; else fail "$description" "$output"; fi
}
# A check that later ones cannot do without: the run ends on its failure.
require() {
  local before=$failures
  check "$@"
  if [ "$failures" -gt "$before" ]; then
    echo "stopping: a check that the rest depends on failed"
    journalctl --no-pager -n 40 -o short-precise | sed 's/^/    /'
    exit 1
  fi
}
figure() {
  figures+=("$1")
  echo "   $1"
}

property() { systemctl show -p "$2" --value "$1"; }
# "ActiveState/SubState" of each unit, on one line.
states() {
  local unit
  for unit in "$@"; do
    echo "$(property "$unit" ActiveState)/$(property "$unit" SubState)"
  done | paste -sd ' '
}
# Whether each unit's conditions held at its last start ("yes"/"no"), on one line.
conditions() {
  local unit
  for unit in "$@"; do property "$unit" ConditionResult; done | paste -sd ' '
}
# equals EXPECTED COMMAND...: the command prints exactly EXPECTED.
equals() {
  local expected=$1 actual
  shift
  actual=$("$@" 2>&1)
  [ "$actual" = "$expected" ] || {
    echo "expected: $expected"
    echo "got:      $actual"
    return 1
  }
}
# within SECONDS COMMAND...: the command succeeds within that time (polled
# every 50 ms); prints its last output when it does not.
within() {
  local limit=$1 output
  shift
  local deadline=$((SECONDS + limit))
  while ! output=$("$@" 2>&1); do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "not within $limit s: $*"
      echo "$output"
      return 1
    fi
    sleep 0.05
  done
}
journal() { journalctl --no-pager -o cat -u naj-download.service; }
# The service's journal holds TEXT, past the first SKIP lines (0 by default;
# journal_lines gives the count to skip for "from now on"). grep reads to the
# end: with -q it would stop at the first match, and the pipe's failure
# (pipefail) would fail the check now and then.
journal_has() { journal | tail -n +$((${2:-0} + 1)) | grep -F -- "$1" >/dev/null; }
journal_lines() { journal | wc -l; }
now_us() { echo $(($(date +%s%N) / 1000)); }

# The status line and body of one request; curl's exit code on failure.
fetch() { curl -sS --max-time 10 "$url$1"; }
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$url$1"; }
refused() {
  curl -s -o /dev/null --max-time 5 "$url/download/mgrcert"
  [ $? -eq 7 ]
}
main_pid_is_not() { [ "$(property naj-download.service MainPID)" != "$1" ]; }
service_is() {
  [ "$(property naj-download.service ActiveState)/$(property naj-download.service SubState)" = "$1" ]
}
serving() {
  service_is active/running &&
    [ "$(property naj-download.service StatusText)" = "$1" ]
}

# A client that asks for the certificate every 20 ms, one connection per
# request, until client_stop (at most 3000 requests, each given 60 s). One
# line per request: curl's exit code, the HTTP status and the seconds taken.
client_start() {
  rm -f /tmp/client.stop
  : >/tmp/client.log
  (
    for ((i = 0; i < 3000; i++)); do
      [ -e /tmp/client.stop ] && break
      result=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 \
        "$url/download/mgrcert")
      echo "$? $result" >>/tmp/client.log
      sleep 0.02
    done
  ) &
  client_pid=$!
}
# Stops the client and sets: asked, answered (200), refused (connection
# refused), cut (reset or closed before an answer), other, longest (s).
client_stop() {
  touch /tmp/client.stop
  wait "$client_pid"
  read -r asked answered refused cut other longest < <(awk '
    { n++; if ($1 == 0 && $2 == 200) a++; else if ($1 == 7) r++;
      else if ($1 == 52 || $1 == 56) c++; else o++;
      if ($3 > m) m = $3 }
    END { printf "%d %d %d %d %d %.2f\n", n, a, r, c, o, m }' /tmp/client.log)
}
client_summary() {
  echo "$asked requests: $answered answered, $refused refused, $cut cut, $other other; longest $longest s"
}

# Watches both units for SECONDS while the service cannot start; sets
# failed_seconds (the seconds at whose end a unit was failed) and starts (the
# automatic starts meanwhile).
watch_trouble() {
  local restarts
  restarts=$(property naj-download.service NRestarts)
  failed_seconds=0
  for _ in $(seq "$1"); do
    sleep 1
    if systemctl is-failed -q naj-download.service naj-download.socket; then
      failed_seconds=$((failed_seconds + 1))
    fi
  done
  starts=$(($(property naj-download.service NRestarts) - restarts))
}

# CPU time of systemd and every process it started and reaped, in ms.
manager_cpu_ms() { awk '{ print ($14 + $15 + $16 + $17) * 10 }' /proc/1/stat; }

# The request log's checks: its file under load, its rotation, GoAccess,
# stalled sinks, its removal.
# shellcheck source=tests/systemd/request-log.sh
. "$here/request-log.sh"

echo "# systemd $(systemctl --version | head -1 | cut -d' ' -f2-3)"

# --- Installed, no configuration yet ------------------------------------
require "dpkg -i installs the package" dpkg -i "$package"
dpkg -L naj-download | while read -r path; do
  if [ -d "$path" ]; then echo "dir $path"; else echo "file $path"; fi
done >/tmp/package-files
check "both units are enabled" equals "$(printf 'enabled\nenabled')" \
  systemctl is-enabled naj-download.socket naj-download.service
check "without $config both units stay inactive" equals "inactive/dead inactive/dead" \
  states naj-download.socket naj-download.service
check "... held back by their condition when the package started them" equals "no no" \
  conditions naj-download.socket naj-download.service
check "systemctl start without $config succeeds" systemctl start naj-download
check "... and starts nothing" equals "inactive/dead inactive/dead" \
  states naj-download.socket naj-download.service
check "nothing listens on 127.0.0.1:50502" refused

# --- A site: its database over TLS, the configuration, drivers ------------
NAJ_PASSWORD=$password require "the site is set up (PostgreSQL with TLS, $config, drivers)" \
  "$here/install-site.sh"
# The password reaches psql through its environment, never a command line
# (which the journal would record with any message of that process).
PGPASSWORD=$password check "the database takes the service's user over TLS only" bash -c '
  psql "host=127.0.0.1 dbname=naj user=naj sslmode=disable" -c "select 1" 2>&1 |
    grep -q "no encryption" &&
  psql -tA "host=127.0.0.1 dbname=naj user=naj sslmode=require" \
    -c "select ssl from pg_stat_ssl where pid = pg_backend_pid()" | grep -qx t'

# --- Start ----------------------------------------------------------------
started=$(now_us)
require "systemctl start naj-download succeeds" systemctl start naj-download
start_ms=$((($(now_us) - started) / 1000))
check "once systemctl start returns, the service is ready and says so" \
  serving "Listening on 127.0.0.1:50502: 1 driver published, the database answered"
figure "systemctl start returned after $start_ms ms"
check "the socket unit holds the listening socket" equals "active/running" states naj-download.socket
check "... on 127.0.0.1:50502" equals "127.0.0.1:50502 (Stream)" property naj-download.socket Listen
check "the socket has the service's own options" equals \
  "$(printf 'Backlog=4096\nDeferAcceptUSec=1s\nKeepAlive=yes\nKeepAliveIntervalUSec=15s\nKeepAliveTimeUSec=15s\nNoDelay=yes')" \
  bash -c 'systemctl show -p Backlog -p NoDelay -p KeepAlive -p KeepAliveTimeUSec \
    -p KeepAliveIntervalUSec -p DeferAcceptUSec naj-download.socket | sort'
check "the kernel's listener has that queue and an accepted connection keep-alive probes" bash -c '
  ss -Hltn "sport = :50502" | awk "{ exit !(\$3 == 4096) }" || { ss -ltn; exit 1; }
  exec 3<>/dev/tcp/127.0.0.1/50502
  printf "GET /download/mgrcert HTTP/1.1\r\nHost: x\r\n\r\n" >&3
  sleep 0.3
  ss -Htno state established "sport = :50502" | grep -q "timer:(keepalive" ||
    { ss -tno state established; exit 1; }'

# --- Both routes, the checker, the exposure -------------------------------
body=$(printf 'SOAP_URI: https://manager.example.test/axis/services/IHostRegistrationService\n-----BEGIN CERTIFICATE-----\nTUFOQUdFUg==\n-----END CERTIFICATE-----')
check "/download/mgrcert answers with the row of naj_config.globaloptions" \
  equals "$body" fetch /download/mgrcert
check "/download/driver/one.exe answers with the file its catalog lists" \
  equals "driver one" fetch /download/driver/one.exe
check "/download/driver/one.exe.sig answers with its signature" \
  equals "signature of one" fetch /download/driver/one.exe.sig
check "a driver no catalog lists is not found" equals 404 status_of /download/driver/two.exe
check "naj-download-check --connect passes" naj-download-check --connect
exposure=$(systemd-analyze security --no-pager naj-download |
  sed -n 's/.*Overall exposure level for naj-download.service: \([0-9.]*\).*/\1/p')
check "systemd-analyze security rates the live unit at most 2.0" \
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
figure "systemd-analyze security naj-download: ${exposure:-none}"

# --- A catalog write reloads live under the unit's sandbox ---------------
pid=$(property naj-download.service MainPID)
restarts=$(property naj-download.service NRestarts)
printf 'driver two\n' >/opt/naj/var/drivers/branded/two.exe
sed 's/one/two/g; s/One/Two/; s/<order>1/<order>2/' "$catalog/one.xml" >"$catalog/two.xml"
check "a catalog write reloads the service live" within 10 \
  serving "Reloaded: 2 drivers published, the database answered"
check "... in the same process" equals "$pid" property naj-download.service MainPID
check "... never restarted" equals "$restarts" property naj-download.service NRestarts
check "... and the new driver is served" equals "driver two" fetch /download/driver/two.exe

# --- The journal ---------------------------------------------------------
check "the journal holds the process log" within 5 journal_has "Listerning on 127.0.0.1:50502"
check "... and the reload" within 5 journal_has "File modified: $catalog/two.xml"
check "the journal never holds the password" \
  bash -c "! journalctl --no-pager -o export | grep -aqF -- '$password'"

# --- The request log: its file at full rate, rotated, read by GoAccess -----
request_log_checks

# --- Sinks that stall or break: a stopped journal, a full disk, a full pipe --
stalled_sink_checks

# --- A failed reload ends the service; it is back once the file is fixed --
size=$(stat -c %s "$config")
pid=$(property naj-download.service MainPID)
restarts=$(property naj-download.service NRestarts)
client_start
sleep 0.5
seen=$(journal_lines)
echo 'OTHER=${PTBASE' >>"$config"
check "a broken $config ends the service at its reload" within 10 \
  journal_has "Failed to reload config: malformed expression" "$seen"
check "... and its process" within 5 main_pid_is_not "$pid"
sleep 1.5
check "while the file is broken the unit waits for it, not failed" \
  bash -c '! systemctl is-failed -q naj-download.service naj-download.socket'
# Removing the bad line again is one truncate(2): no reader ever sees half a file.
truncate -s "$size" "$config"
check "once the file is fixed the service is back" within 10 \
  serving "Listening on 127.0.0.1:50502: 2 drivers published, the database answered"
sleep 0.5
client_stop
check "... after one restart" equals $((restarts + 1)) property naj-download.service NRestarts
check "a client asking every 20 ms through the failed reload is never refused" \
  equals 0 echo "$refused"
figure "through a failed reload and its fix: $(client_summary)"

# --- systemctl restart ---------------------------------------------------
restarts=$(property naj-download.service NRestarts)
client_start
sleep 0.5
for _ in 1 2 3; do
  systemctl restart naj-download
  sleep 0.5
done
client_stop
check "systemctl restart leaves the service ready" \
  serving "Listening on 127.0.0.1:50502: 2 drivers published, the database answered"
check "a client asking every 20 ms through three restarts is never refused" equals 0 echo "$refused"
figure "through 3 x systemctl restart: $(client_summary)"

# --- A file that stays broken: a start every few seconds, and back once fixed --
echo 'OTHER=${PTBASE' >>"$config"
check "a broken $config ends the service again" within 10 \
  bash -c '! systemctl is-active -q naj-download.service'
curl -s -o /tmp/waiting.body -w '%{http_code}' --max-time 60 "$url/download/mgrcert" \
  >/tmp/waiting.status &
waiting_pid=$!
cpu=$(manager_cpu_ms)
watch_trouble 30
cpu=$(($(manager_cpu_ms) - cpu))
check "30 s of a broken file never leave a unit failed" equals 0 echo "$failed_seconds"
check "... nor start the service more than every 5 s" test "$starts" -le 6
figure "30 s with a broken $config: $starts starts, $((cpu / 30)) ms CPU a second (systemd and what it ran)"
truncate -s "$size" "$config"
check "once fixed the service is back" within 15 \
  serving "Listening on 127.0.0.1:50502: 2 drivers published, the database answered"
wait "$waiting_pid"
check "a connection made while it was down waited and was answered" \
  equals "200" cat /tmp/waiting.status

# --- A database that is down: the same wait, and back once it runs ---------
# A running service outlives database trouble; a start fails at once.
systemctl stop postgresql@15-main
seen=$(journal_lines)
# (A start by hand sets the count of restarts back to 0.)
systemctl restart --no-block naj-download
# (The client's text reaches the log escaped: its quotes carry a backslash.)
check "a start without the database fails" within 10 \
  journal_has 'Failed to initialize service: connection to server at \"127.0.0.1\"' "$seen"
check "... and the next start waits for the check" within 5 \
  journal_has "naj-download-check --connect fails: the next start waits for a fix" "$seen"
watch_trouble 15
check "15 s without the database never leave a unit failed" equals 0 echo "$failed_seconds"
check "... nor start the service more than every 5 s" test "$starts" -le 3
figure "15 s without the database: $starts starts"
systemctl start postgresql@15-main
check "once the database runs the service is back" within 15 \
  serving "Listening on 127.0.0.1:50502: 2 drivers published, the database answered"

# --- CPUQuota= in a drop-in sizes the event loops --------------------------
# With CPUQuota=200% the service runs 2 event loops (with more cores than
# that), where it runs one per core without. Only where this container's
# systemd can apply a CPU limit: the cpu controller delegated to it on the
# unified hierarchy, or a version 1 cpu hierarchy it may write; otherwise
# one "skip" line says why.
check_cpu_quota_loops() {
  local dropin=/etc/systemd/system/naj-download.service.d/cpu-quota.conf cores group limit
  local seen
  cores=$(nproc)
  loop_threads() {
    local pid
    pid=$(property naj-download.service MainPID)
    grep -l '^http loop ' /proc/"$pid"/task/*/comm 2>/dev/null | wc -l
  }
  if [ "$cores" -le 2 ]; then
    echo "skip - CPUQuota=200% gives 2 event loops: the container has only $cores core(s)"
    return
  fi
  mkdir -p "$(dirname "$dropin")"
  printf '[Service]\nCPUQuota=200%%\n' >"$dropin"
  systemctl daemon-reload
  seen=$(journal_lines)
  systemctl restart naj-download
  group=$(property naj-download.service ControlGroup)
  if [ -f "/sys/fs/cgroup$group/cpu.max" ]; then
    limit=$(cat "/sys/fs/cgroup$group/cpu.max")
  elif [ -f "/sys/fs/cgroup/cpu$group/cpu.cfs_quota_us" ]; then
    limit=$(cat "/sys/fs/cgroup/cpu$group/cpu.cfs_quota_us")
  else
    limit=""
  fi
  case "$limit" in
    "200000 100000" | 200000)
      check "with CPUQuota=200% the cgroup has 2 cores' worth of time" true
      check "... and the service logs 2 event loops" within 10 \
        journal_has "Serving with 2 event loops" "$seen"
      # The loops start once the socket is taken, just after the readiness.
      sleep 0.2
      check "... and runs 2 loop threads" equals 2 loop_threads
      ;;
    *)
      local layout
      if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
        layout="the unified hierarchy, with the controllers"
        layout="$layout \"$(cat /sys/fs/cgroup/cgroup.controllers)\""
      else
        layout="version 1 hierarchies (the host's layout), cpu mounted"
        layout="$layout \"$(findmnt -no OPTIONS /sys/fs/cgroup/cpu 2>/dev/null ||
          findmnt -no OPTIONS /sys/fs/cgroup/cpu,cpuacct 2>/dev/null || echo nowhere)\""
      fi
      echo "skip - CPUQuota=200% gives 2 event loops: this container's systemd cannot apply a" \
        "CPU limit; its cgroups are $layout, and the service's cgroup $group has" \
        "${limit:-no cpu.max or cpu.cfs_quota_us}"
      ;;
  esac
  rm -f "$dropin"
  systemctl daemon-reload
  seen=$(journal_lines)
  systemctl restart naj-download
  check "without the drop-in the service logs an event loop per core ($cores)" within 10 \
    journal_has "Serving with $cores event loops" "$seen"
  check "... and is ready again" within 10 \
    serving "Listening on 127.0.0.1:50502: 2 drivers published, the database answered"
  sleep 0.2
  check "... with as many loop threads" equals "$cores" loop_threads
}
check_cpu_quota_loops

# --- Stop and purge ------------------------------------------------------
request_log_file_checks
check "systemctl stop of both units succeeds" systemctl stop naj-download.socket naj-download.service
check "... and stops them" equals "inactive/dead inactive/dead" \
  states naj-download.socket naj-download.service
check "... and nothing listens any more" refused
request_log_removal_checks
check "apt purge removes the package" bash -c \
  'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q naj-download >/tmp/purge.log 2>&1 ||
   { cat /tmp/purge.log; exit 1; }'
request_log_purge_checks
# A folder of the package may stay while it holds what other packages put
# there; an empty one that no other package owns is left over.
check "no file of the package is left" bash -c '
  left=0
  while read -r kind path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ "$kind" = dir ] &&
      { [ "$path" = /. ] || [ -n "$(ls -A "$path")" ] || dpkg-query -S "$path" >/dev/null 2>&1; }; then
      continue
    fi
    echo "left: $path"
    left=1
  done </tmp/package-files
  found=$(find / -xdev -name "*naj-download*" 2>/dev/null)
  [ -z "$found" ] || { echo "left: $found"; left=1; }
  exit $left'

echo
echo "# figures"
printf '  %s\n' "${figures[@]}"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
