#!/bin/sh
# Usage: in-namespace.sh PROGRAM [ARGUMENT...]
#
# Runs PROGRAM in a private mount and network namespace, where the service's
# fixed paths and port belong to the test alone: /etc is an overlay whose
# upper layer lives in a tmpfs (writes never reach the host's /etc), /opt is
# an empty tmpfs holding the catalog and driver directories, and the network
# has only its own loopback interface. Everything vanishes with the namespace.
#
# Exits 77 (CTest's skip code) when the namespace cannot be made.
set -eu

if [ "$#" -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGUMENT...]" >&2
  exit 2
fi

if [ "${1}" != "--inside-private-namespace" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the end-to-end tests need root (private mount and network namespaces)" >&2
    exit 77
  fi
  if ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "SKIPPED: unshare --mount --net is not possible here" >&2
    exit 77
  fi
  exec unshare --mount --net --propagation private "$0" --inside-private-namespace "$@"
fi
shift

# Everything below mounts over /etc and /opt and kills processes, so make
# sure this really is a namespace of its own and not the host's: the mount
# and network namespaces differ from those of our parent (the caller of the
# outer script), and the network has no interface but its loopback.
own_mnt=$(readlink /proc/$$/ns/mnt || true)
own_net=$(readlink /proc/$$/ns/net || true)
parent_mnt=$(readlink /proc/$PPID/ns/mnt || true)
parent_net=$(readlink /proc/$PPID/ns/net || true)
interfaces=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
if [ -z "$own_mnt" ] || [ -z "$own_net" ] || [ -z "$parent_mnt" ] || [ -z "$parent_net" ] ||
  [ "$own_mnt" = "$parent_mnt" ] || [ "$own_net" = "$parent_net" ] || [ "$interfaces" != "lo " ]; then
  echo "$0: not inside a private namespace; refusing to go on" >&2
  exit 1
fi

ip link set lo up

scratch=$(mktemp -d /tmp/naj-e2e.XXXXXX)
mount -t tmpfs -o mode=1777 tmpfs "$scratch"
mkdir -p "$scratch/overlay/upper" "$scratch/overlay/work" "$scratch/run"
chmod 1777 "$scratch/run"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$scratch/overlay/upper,workdir=$scratch/overlay/work" /etc
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -p /opt/naj/var/drivers/branded/catalog

# On the way out, end what the test left running (a database server, a
# service of a test that crashed): exactly the processes of this private
# network namespace, which only this run can have started. The scratch tmpfs
# exists only in this namespace; the host's folder under it stays empty.
cleanup() {
  if [ -f "$scratch/run/postgres/data/postmaster.pid" ]; then
    "$(dirname "$0")/../support/postgres/stop-postgres.sh" "$scratch/run/postgres/data" \
      >/dev/null 2>&1 || true
  fi
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = "$$" ] && continue
    if [ "$(readlink "$proc/ns/net" 2>/dev/null)" = "$own_net" ]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  umount -l "$scratch" 2>/dev/null || true
  rmdir "$scratch" 2>/dev/null || true
}
trap cleanup EXIT

export NAJ_E2E_INSIDE=1
# The namespaces outside, for a test that mounts more of its own and checks
# first that it is not in them.
export NAJ_E2E_OUTER_MNT="$parent_mnt" NAJ_E2E_OUTER_NET="$parent_net"
export NAJ_E2E_SCRATCH="$scratch/run"
status=0
"$@" || status=$?
exit "$status"
