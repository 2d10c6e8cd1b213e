# The Debian 12 container of tests/systemd/run, sourced by it: its root made
# once by debootstrap and kept, its boot under systemd-nspawn, commands run
# in it, and its power-off.
#
# The root (build-systemd/rootfs) is only ever read: every boot lays a tmpfs
# over it (--volatile=overlay), so what a run installs or writes is gone at
# power-off and the next run starts from the same system. The container has
# no network but its own loopback (--private-network), keeps its journal to
# itself, and sees of the host only the folders bound into it read-only.

# Debian's packages in the root besides the minimal base: systemd as init,
# PostgreSQL (whose package makes a cluster with TLS on and a self-signed
# certificate), what the stage's checks run (curl, ss, ps; wrk for the load
# on the request log, logrotate to rotate it, GoAccess to read it), and the
# libraries naj-download links.
container_packages=systemd,systemd-sysv,dbus,postgresql,openssl,curl,iproute2,procps,libpq5,libexpat1
container_packages=$container_packages,wrk,logrotate,goaccess
container_mirror=${NAJ_DEBIAN_MIRROR:-http://deb.debian.org/debian}

container_pid=""    # systemd-nspawn's
container_leader="" # the container's init, as seen from here

# Makes the root once; a root made for another package list is made again.
# Prints how long debootstrap took when it ran.
container_make_root() {
  local rootfs=$1
  local stamp="bookworm $container_packages"
  if [ -f "$rootfs/.naj-rootfs" ] && [ "$(cat "$rootfs/.naj-rootfs")" = "$stamp" ]; then
    return 0
  fi
  rm -rf "$rootfs" "$rootfs.new"
  local started=$SECONDS
  if ! debootstrap --variant=minbase --include="$container_packages" bookworm \
    "$rootfs.new" "$container_mirror" >"$rootfs.log" 2>&1; then
    tail -20 "$rootfs.log" >&2
    rm -rf "$rootfs.new"
    echo "debootstrap failed (whole log: $rootfs.log)" >&2
    return 1
  fi
  echo "$stamp" >"$rootfs.new/.naj-rootfs"
  mv "$rootfs.new" "$rootfs"
  echo "root made by debootstrap in $((SECONDS - started)) s"
}

# Boots the container; each BIND is HOST:CONTAINER, bound read-only. Returns
# once its systemd has finished starting up.
container_boot() {
  local rootfs=$1 log=$2
  shift 2
  local binds=()
  for bind in "$@"; do binds+=("--bind-ro=$bind"); done
  systemd-nspawn --quiet --directory="$rootfs" --volatile=overlay --private-network \
    --register=no --keep-unit --link-journal=no --resolv-conf=off --timezone=off \
    --machine=naj-systemd-test --console=read-only --boot "${binds[@]}" \
    </dev/null >"$log" 2>&1 &
  container_pid=$!
  local tries=0
  while [ -z "$container_leader" ]; do
    if ! kill -0 "$container_pid" 2>/dev/null || [ $((tries += 1)) -gt 300 ]; then
      return 1
    fi
    sleep 0.1
    container_leader=$(ps -o pid= --ppid "$container_pid" | head -1 | tr -d ' ')
  done
  # The leader is in a PID namespace of its own once it runs systemd.
  tries=0
  until [ "$(readlink "/proc/$container_leader/ns/pid" 2>/dev/null)" != "$(readlink /proc/self/ns/pid)" ] &&
    [ "$(cat "/proc/$container_leader/comm" 2>/dev/null)" = systemd ]; do
    [ $((tries += 1)) -gt 300 ] && return 1
    sleep 0.1
  done
  tries=0
  until in_container test -S /run/systemd/private; do
    [ $((tries += 1)) -gt 300 ] && return 1
    sleep 0.1
  done
  local state
  state=$(in_container timeout 120 systemctl is-system-running --wait || true)
  [ "$state" = running ] || [ "$state" = degraded ]
}

# Runs a command in the container, as its root, with a plain environment.
in_container() {
  nsenter --target "$container_leader" --mount --uts --ipc --net --pid --root --wd -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# Powers the container off (systemd-nspawn passes SIGTERM on as an orderly
# shutdown), and kills systemd-nspawn when that takes over 30 seconds; all
# the container's processes end with it. Safe to call more than once.
container_power_off() {
  [ -n "$container_pid" ] || return 0
  if kill -0 "$container_pid" 2>/dev/null; then
    kill -TERM "$container_pid" 2>/dev/null || true
    local tries=0
    while kill -0 "$container_pid" 2>/dev/null && [ $((tries += 1)) -le 300 ]; do
      sleep 0.1
    done
    if kill -0 "$container_pid" 2>/dev/null; then
      echo "the container did not power off in 30 s; killing systemd-nspawn" >&2
      kill -KILL "$container_pid" 2>/dev/null || true
    fi
  fi
  wait "$container_pid" 2>/dev/null || true
  container_pid=""
  container_leader=""
}
