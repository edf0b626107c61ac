#!/bin/sh
# The service under a real systemd: boots systemd as PID 1 of a container
# (systemd-nspawn) whose root is this machine's own, seen through an overlay
# whose writes go to a tmpfs and vanish, installs the .deb built from the
# tree there and runs Service.Checks.sh inside, as root of the container.
# Needs root, systemd-nspawn (systemd-container) and overlayfs; skipped (77)
# otherwise, saying why, unless APPSERVER_REQUIRE_SYSTEMD is set (CI).
#   Systemd.Container.Test.sh <build dir> <source dir>
set -eu
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
package=appserver-host

skip() {
  if [ -n "${APPSERVER_REQUIRE_SYSTEMD:-}" ]; then echo "Cannot run: $*" >&2; exit 1; fi
  echo "Skipped: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (Debian's systemd-container)"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
  skip "$package is installed on this machine already, so the container would have it before the test"
fi

# On the root file system, which is the overlay's lower layer: what lies in
# /tmp may be a file system of its own, which the container would not see.
scratch=$(mktemp -d "$build/systemd-container-XXXXXX")
container=""
cleanup() {
  if [ -n "$container" ] && kill -0 "$container" 2>/dev/null; then
    kill -TERM "$container" 2>/dev/null || true
    timeout 30 tail --pid="$container" -f /dev/null || kill -KILL "$container" 2>/dev/null || true
  fi
  umount "$scratch/root" 2>/dev/null || true
  umount "$scratch/upper" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

(cd "$build" && cpack -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) ||
  { echo "cpack failed to build the .deb:" >&2; cat "$scratch/cpack.log" >&2; exit 1; }

mkdir "$scratch/upper" "$scratch/root"
mount -t tmpfs -o mode=0755 tmpfs "$scratch/upper" || skip "cannot mount a tmpfs"
mkdir -p "$scratch/upper/data" "$scratch/upper/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper/data,workdir=$scratch/upper/work" "$scratch/root" ||
  skip "cannot mount an overlay of / (overlayfs)"
# What the checks need inside, and nothing of the machine's that would take
# the container's ports or time.
upper=$scratch/upper/data
mkdir -p "$upper/root/appserver-test" "$upper/etc/systemd/system"
cp "$scratch"/cpack/${package}_*_amd64.deb "$upper/root/appserver-test/$package.deb"
cp "$source/tests/systemd/Service.Checks.sh" "$source/tests/systemd/Pipelined.Load.py" "$upper/root/appserver-test/"
for unit in nginx apache2 lighttpd h2o haproxy postgresql postgresql@ redis-server memcached docker containerd \
  ssh cron apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer logrotate.timer; do
  case "$unit" in *.timer) name=$unit ;; *) name=$unit.service ;; esac
  ln -sf /dev/null "$upper/etc/systemd/system/$name"
done

systemd-nspawn -D "$scratch/root" --boot --private-network --register=no --keep-unit --console=passive -q \
  </dev/null >"$scratch/console.log" 2>&1 &
container=$!

# systemd inside is the container's PID 1, a child of systemd-nspawn.
deadline=$(($(date +%s) + 60))
leader=""
while [ -z "$leader" ]; do
  leader=$(pgrep -P "$container" | head -n 1 || true)
  if [ -z "$leader" ]; then
    kill -0 "$container" 2>/dev/null || { cat "$scratch/console.log" >&2; echo "systemd-nspawn ended" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "the container never started" >&2; exit 1; }
    sleep 0.1
  fi
done
inside() { nsenter --target "$leader" --all -- "$@"; }
# is-system-running --wait returns once the boot has finished, "degraded"
# (a unit of the machine's that fails in a container) included.
until inside systemctl is-system-running --wait >/dev/null 2>&1; do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in degraded) break ;; esac
  [ "$(date +%s)" -lt "$deadline" ] || { echo "the container's boot did not finish: $state" >&2; exit 1; }
  sleep 0.2
done
echo "systemd $(inside systemctl --version | head -n 1 | cut -d' ' -f2) booted in the container"
inside env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh /root/appserver-test/Service.Checks.sh
