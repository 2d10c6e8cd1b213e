# The checks of the request log under the unit, sourced by checks.sh (which
# gives check, figure, within, serving, journal_has and the rest) and run in
# its container: the file at full rate, against standard output to /dev/null,
# a rotation under load, GoAccess reading it, and what a sink that stalls or
# breaks does to the service.

# shellcheck shell=bash
# Checks hand whole commands to bash -c in single quotes, to expand there;
# url, catalog, password and the helpers come from checks.sh.
# shellcheck disable=SC2016,SC2154

access_log=/var/log/naj-download/access.log
# A drop-in of this boot only, for the runs with another sink.
runtime_dropin=/run/systemd/system/naj-download.service.d

# Each wrk connection (one per thread) numbers its requests, so that the log
# shows which answered request has its line: the target is
# /download/driver/one.exe?load=LABEL&c=CONNECTION&n=NUMBER. (wrk asks the
# first thread for one request before the load, to look at it: that
# connection's numbers start at 2.)
cat >/tmp/numbered.lua <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("connection", threads)
end
function init(args)
  label = args[1]
  number = 0
end
function request()
  number = number + 1
  return wrk.format("GET", "/download/driver/one.exe?load=" .. label ..
    "&c=" .. connection .. "&n=" .. number)
end
LUA
load_connections=16

# numbered_load LABEL SECONDS: wrk with 16 keep-alive connections, each
# numbering its requests; its output goes to /tmp/wrk-LABEL.txt.
numbered_load() {
  wrk -t"$load_connections" -c"$load_connections" -d"$2"s -s /tmp/numbered.lua "$url" -- "$1" \
    >"/tmp/wrk-$1.txt" 2>&1
}
# load_result LABEL: sets answered (the answers wrk counted), rate (per
# second) and load_errors (wrk's line of errors or of other statuses, if any).
load_result() {
  answered=$(awk '/ requests in / { print $1 }' "/tmp/wrk-$1.txt")
  rate=$(awk '/^Requests\/sec:/ { printf "%d", $2 }' "/tmp/wrk-$1.txt")
  load_errors=$(grep -E 'Socket errors|Non-2xx' "/tmp/wrk-$1.txt")
  : "${answered:=0}" "${rate:=0}"
}

# numbered_lines LABEL < LOG: the load's lines in the log, as "LINES ASKED
# MISSING REPEATED OTHER": ASKED counts each connection's numbers from its
# lowest to its highest, MISSING those without a line, OTHER the lines that
# are not "200 0" answers.
numbered_lines() {
  awk -v label="$1" '
    match($0, /\?load=[^& ]*&c=[0-9]+&n=[0-9]+ /) {
      split(substr($0, RSTART + 6, RLENGTH - 7), f, /&c=|&n=/)
      if (f[1] != label) next
      lines++
      if ($0 !~ /" 200 0$/) other++
      if ((f[2], f[3]) in seen) repeated++
      seen[f[2], f[3]] = 1
      if (!(f[2] in top) || f[3] + 0 > top[f[2]]) top[f[2]] = f[3] + 0
      if (!(f[2] in low) || f[3] + 0 < low[f[2]]) low[f[2]] = f[3] + 0
    }
    END {
      for (c in top) asked += top[c] - low[c] + 1
      printf "%d %d %d %d %d\n", lines, asked, asked - (lines - repeated), repeated, other
    }'
}

# rotated_lines LABEL ROTATED CURRENT: the load's lines on both sides of a
# rotation, as "BEFORE AFTER LOST HOLES". Each connection asks one request
# after the other, so its lines come in the order of its numbers: the rotated
# file must hold its numbers from the first to a, the current file from b to
# its last, and the numbers between a and b (LOST) are the lines the rotation
# lost. HOLES counts a number out of that order anywhere else (a line lost or
# repeated away from the rotation).
rotated_lines() {
  { zcat "$2"; echo ROTATED; cat "$3"; } | awk -v label="$1" '
    $0 == "ROTATED" { after = 1; next }
    match($0, /\?load=[^& ]*&c=[0-9]+&n=[0-9]+ /) {
      split(substr($0, RSTART + 6, RLENGTH - 7), f, /&c=|&n=/)
      if (f[1] != label) next
      c = f[2]; n = f[3] + 0
      if (!after) {
        before_count++
        if ((c in last) && n != last[c] + 1) holes++
        last[c] = n
      } else {
        after_count++
        if (!(c in first)) { first[c] = n; lost += n - last[c] - 1 }
        else if (n != previous[c] + 1) holes++
        previous[c] = n
      }
    }
    END { printf "%d %d %d %d\n", before_count, after_count, lost, holes + 0 }'
}

# Whether every line of the file is a Common Log Format line of this
# service; with "one-fragment", one line may be the start of such a line.
whole_lines() {
  awk -v fragments_allowed="$([ "${2:-}" = one-fragment ] && echo 1 || echo 0)" '
    /^127\.0\.0\.1 - - \[[0-3][0-9]\/[A-Z][a-z][a-z]\/[0-9][0-9][0-9][0-9]:[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [-+][0-9][0-9][0-9][0-9]\] "[A-Z]+ [^ ]+ HTTP\/1\.[01]" [1-5][0-9][0-9] [0-9]+$/ { next }
    { if (++bad > fragments_allowed) { print "not a whole line " NR ": " $0; failed = 1 } }
    END { exit failed }' "$1"
}

# answered_cleanly LABEL: wrk got answers, and no error nor other status
# (load_result has read them).
answered_cleanly() {
  if [ "$answered" -gt 0 ] && [ -z "$load_errors" ]; then return 0; fi
  cat "/tmp/wrk-$1.txt"
  return 1
}
# between LOW VALUE HIGH: LOW <= VALUE <= HIGH.
between() {
  if [ "$1" -le "$2" ] && [ "$2" -le "$3" ]; then return 0; fi
  echo "$2 is not within $1 to $3"
  return 1
}
# no_hole FILE: no zero byte (what a hole reads as), and a whole first line.
no_hole() {
  local zeros
  zeros=$(tr -dc '\000' <"$1" | wc -c)
  if [ "$zeros" -eq 0 ] && head -c 10 "$1" | grep -q '^127\.0\.0\.1 '; then return 0; fi
  echo "$zeros zero bytes; it starts with: $(head -c 60 "$1" | od -c | head -2)"
  return 1
}
# goaccess_counts_every_line FILE: GoAccess finds as many valid requests as
# the file has lines, and no failed one.
goaccess_counts_every_line() {
  goaccess "$1" --log-format=COMMON --json-pretty-print -o /tmp/goaccess.json \
    >/tmp/goaccess.log 2>&1 || { cat /tmp/goaccess.log; return 1; }
  local valid failed lines
  valid=$(sed -n 's/.*"valid_requests": \([0-9]*\).*/\1/p' /tmp/goaccess.json | head -1)
  failed=$(sed -n 's/.*"failed_requests": \([0-9]*\).*/\1/p' /tmp/goaccess.json | head -1)
  lines=$(wc -l <"$1")
  if [ "$valid" = "$lines" ] && [ "$failed" = 0 ]; then return 0; fi
  echo "GoAccess: ${valid:-?} valid, ${failed:-?} failed; the file has $lines lines"
  return 1
}
# (grep reads the whole journal: see journal_has.)
no_request_line_in_journal() { [ "$(journal | grep -cF '"GET /download/')" -eq 0 ]; }
disk_is_full() { [ "$(df --output=avail -k "$1" | tail -1)" -eq 0 ] || df -k "$1"; }
# held_within COUNT URL: of at most COUNT requests for URL, one after the
# other, one is still unanswered after a second.
held_within() {
  local n
  for ((n = 1; n <= $1; n++)); do
    curl -s -o /dev/null --max-time 1 "$2"
    [ $? -eq 28 ] && return 0
  done
  echo "all $1 answered"
  return 1
}

# restart_with_sink SETTING: restarts the service with its standard output
# set by SETTING (a StandardOutput= value), or as the unit has it when empty.
restart_with_sink() {
  if [ -n "$1" ]; then
    mkdir -p "$runtime_dropin"
    printf '[Service]\nStandardOutput=%s\n' "$1" >"$runtime_dropin/sink.conf"
  else
    rm -rf "$runtime_dropin"
  fi
  systemctl daemon-reload
  systemctl restart naj-download
}

# --- The request log: its file, at full rate, rotated, read by GoAccess ----
request_log_checks() {
  check "the request log's folder and file are the package's, readable by adm" equals \
    "$(printf '750 root adm\n640 root adm')" stat -c '%a %U %G' /var/log/naj-download "$access_log"
  check "the request log goes to $access_log" \
    grep -qF '"GET /download/driver/two.exe HTTP/1.1" 200 0' "$access_log"
  check "... and not to the journal" no_request_line_in_journal
  check "... which holds the process log" journal_has "Listerning on 127.0.0.1:50502"

  # A load of 5 s: every answer has its line.
  local lines missing repeated other
  numbered_load full-rate 5
  load_result full-rate
  check "a load of 5 s on $load_connections connections is answered without an error" \
    answered_cleanly full-rate
  local file_rate=$rate
  sleep 0.5
  read -r lines _ missing repeated other < <(numbered_lines full-rate <"$access_log")
  check "every request of the load has its line in the request log, once" \
    equals "0 0 0" echo "$missing $repeated $other"
  # wrk counts no answer that arrives after its last second; the service has
  # answered and logged those too (one per connection at the most).
  check "... as many lines as answers (and those still on their way when wrk stopped)" \
    between "$answered" "$lines" $((answered + load_connections))
  figure "request log in $access_log: $answered answers in 5 s ($rate/s), $lines lines, $missing missing"

  # The same load with standard output to /dev/null: what the log costs.
  restart_with_sink null
  numbered_load null 5
  load_result null
  check "with standard output to /dev/null the load is answered too" answered_cleanly null
  restart_with_sink ""
  figure "the same load with standard output to /dev/null: $answered answers ($rate/s); with the file the rate is $(awk -v f="$file_rate" -v n="$rate" 'BEGIN { printf "%.2f", n ? f / n : 0 }') of that"

  # A rotation in the middle of a load of 4 s.
  check "logrotate takes the package's file" logrotate -d /etc/logrotate.d/naj-download
  check "the daily rotation is scheduled" systemctl is-active -q logrotate.timer
  numbered_load rotation 4 &
  local load_pid=$! started rotate_ms result before after lost holes
  sleep 2
  started=$(now_us)
  result=$(logrotate -f /etc/logrotate.d/naj-download 2>&1)
  rotate_ms=$((($(now_us) - started) / 1000))
  wait "$load_pid"
  load_result rotation
  sleep 0.5
  check "logrotate rotates the request log under load" \
    bash -c '[ -z "$1" ] && [ -s "$2.1.gz" ] || { echo "$1"; ls -l "$2"*; exit 1; }' - "$result" "$access_log"
  check "... keeping its mode and owner for both files" equals \
    "$(printf '640 root adm\n640 root adm')" stat -c '%a %U %G' "$access_log" "$access_log.1.gz"
  check "... the load answered without an error" answered_cleanly rotation
  read -r before after lost holes < <(rotated_lines rotation "$access_log.1.gz" "$access_log")
  check "... losing lines only between its copy and its truncation" \
    bash -c '[ "$1" -gt 0 ] && [ "$2" -gt 0 ] && [ "$3" -eq 0 ] ||
      { echo "$1 lines before, $2 after, $3 out of order"; exit 1; }' - "$before" "$after" "$holes"
  # The copy window lies within logrotate's run: it can lose no more than
  # the load answered meanwhile (at its mean rate).
  check "... no more than the load answered while logrotate ran" \
    between 0 "$lost" $((rate * rotate_ms / 1000))
  # Standard output is in append mode: after the truncation the next line
  # lands at the file's new end, 0, so the file has no hole (which reads as
  # zero bytes) and starts with a whole line.
  check "... and the file goes on at its start, without a hole" no_hole "$access_log"
  figure "rotation under a load of $rate/s: logrotate ran $rotate_ms ms; $before lines before, $after after, $lost lost between its copy and its truncation"

  check "GoAccess reads the request log as it stands: every line a valid request" \
    goaccess_counts_every_line "$access_log"
}

# --- Sinks that stall or break -------------------------------------------
stalled_sink_checks() {
  local pid restarts seen lines missing repeated
  # A stopped journal drops the service's stream: the next process-log line
  # meets a broken pipe, which ends the process, and the unit starts it again
  # with a stream that works.
  pid=$(property naj-download.service MainPID)
  restarts=$(property naj-download.service NRestarts)
  seen=$(journal_lines)
  systemctl stop systemd-journald 2>/dev/null
  echo '<!-- a write that reloads -->' >>"$catalog/two.xml"
  check "a stopped journal: the next process-log line ends the service (broken pipe)" \
    within 10 main_pid_is_not "$pid"
  check "... and the unit starts it again" within 10 \
    serving "Listening on 127.0.0.1:50502: 2 drivers published, the database answered"
  check "... restarted once" equals $((restarts + 1)) property naj-download.service NRestarts
  check "... with its process log in the journal again" within 5 \
    journal_has "Listerning on 127.0.0.1:50502" "$seen"

  # A full disk: the request log loses the lines that do not fit, and the
  # service goes on at full rate; once there is space again the lines are
  # whole again (the one cut short stays a line of its own).
  mount -t tmpfs -o size=512k,mode=0750 tmpfs /var/log/naj-download
  chgrp adm /var/log/naj-download
  systemd-tmpfiles --create naj-download.conf
  head -c 131072 /dev/zero >/var/log/naj-download/room
  systemctl restart naj-download
  numbered_load full-disk 2
  load_result full-disk
  check "a full disk: the load is still answered without an error" answered_cleanly full-disk
  check "... and the disk is full" disk_is_full /var/log/naj-download
  rm /var/log/naj-download/room
  for n in 1 2 3; do fetch "/download/driver/one.exe?after-full=$n" >/dev/null; done
  check "... once there is space the next lines are whole" equals 3 \
    bash -c 'tail -3 "$1" | grep -c "\"GET /download/driver/one.exe?after-full=[123] HTTP/1.1\" 200 0\$"' - "$access_log"
  check "... and every line but the one cut short is whole" whole_lines "$access_log" one-fragment
  figure "a full disk: $answered answers in 2 s ($rate/s), $(wc -l <"$access_log") lines kept"
  # The service holds the file open: it stops before the disk goes.
  systemctl stop naj-download
  umount /var/log/naj-download
  systemctl start naj-download

  # A pipe that takes nothing: the service waits for it, drops no line, and
  # answers again as soon as it is read. A loop writes a request's line once
  # it has answered it, so each loop answers one more request before it
  # waits at its line.
  local fifo=/run/naj-request-log.fifo holder reader
  mkfifo "$fifo"
  bash -c "exec 3<>$fifo; exec sleep 120" &
  holder=$!
  restart_with_sink "file:$fifo"
  numbered_load pipe 1
  load_result pipe
  check "a full pipe holds the answers (each loop's after one more)" \
    held_within $(($(nproc) + 1)) "$url/download/driver/one.exe"
  check "... and the service stays" service_is active/running
  timeout 3 cat "$fifo" >/tmp/pipe.log &
  reader=$!
  check "... and answers again once the pipe is read" equals "driver one" fetch /download/driver/one.exe
  wait "$reader"
  read -r lines _ missing repeated _ < <(numbered_lines pipe </tmp/pipe.log)
  check "... without a line lost" equals "0 0" echo "$missing $repeated"
  figure "a pipe that took nothing: $answered answers in 1 s of wrk; once the pipe was read $lines lines, $missing lost"
  restart_with_sink ""
  kill "$holder"
  wait "$holder" 2>/dev/null
  rm -f "$fifo"
}

# Before the purge: the request log holds only its lines.
request_log_file_checks() {
  check "the request log holds only Common Log Format lines" whole_lines "$access_log"
  check "... and never the password" bash -c "! grep -rqF -- '$password' /var/log/naj-download"
}

# The package's removal keeps the request logs, its purge removes them.
request_log_removal_checks() {
  check "apt remove removes the package" bash -c \
    'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q naj-download >/tmp/remove.log 2>&1 ||
     { cat /tmp/remove.log; exit 1; }'
  check "... and keeps the request logs" test -s "$access_log" -a -s "$access_log.1.gz"
}
request_log_purge_checks() {
  check "apt purge removes the request logs and their folder" bash -c \
    '! test -e /var/log/naj-download || { ls -la /var/log/naj-download; exit 1; }'
}
