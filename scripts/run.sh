#!/usr/bin/env bash
# Sets up, builds and runs the main job: the host serving the example
# packages in the foreground, until Ctrl+C. It builds everything that ships
# (what cmake --install and cpack take), not the tests, and runs the host as
# the user who runs this script: run as root, the host would refuse packages
# that its user owns.
#
# On port 80 where this user may have it: as root, where the system leaves
# port 80 to every user, or once sudo has granted the built host the
# capability to bind it (it says so first, and the host keeps it until it is
# built again). Otherwise on port 8080. The host says where it serves once it
# listens. Further arguments go to the host; with a "/port" among them, that
# port it is.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u .)" -ne 0 ]; then
  echo "This checkout belongs to $(stat -c %U .): run scripts/run.sh as that user, not as root." >&2
  echo "It asks sudo for what it needs (the packages, and port 80)." >&2
  exit 1
fi

scripts/setup.sh --serve
APPSERVER_BUILD_TESTS=OFF scripts/build.sh build

host=$PWD/build/bin/appserver-host
capability=cap_net_bind_service

# Whether this user's host may listen on port 80 as it is.
port_80_allowed() {
  [ "$(id -u)" -eq 0 ] && return 0
  [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)" -le 80 ] && return 0
  getcap "$host" 2>/dev/null | grep -q "$capability"
}

# Grants the host port 80 through sudo, where sudo may be asked.
grant_port_80() {
  command -v sudo >/dev/null || return 1
  # Without a terminal, only a sudo that asks for no password.
  [ -t 0 ] || sudo -n true 2>/dev/null || return 1
  echo "Port 80 takes a privilege. Granting it to the host you built, through sudo:"
  echo "  sudo setcap $capability=+ep $host"
  sudo setcap "$capability=+ep" "$host"
}

port_given=
for argument in "$@"; do
  if [[ ${argument,,} =~ ^[-/]port(:|$) ]]; then port_given=1; fi
done

port_switch=()
port=80
if [ -z "$port_given" ] && ! port_80_allowed && ! grant_port_80; then
  echo "Port 80 takes a privilege that this user does not have, and no sudo granted it: serving on port 8080."
  port=8080
  port_switch=(/port "$port")
fi
if [ -z "$port_given" ]; then
  address=http://127.0.0.1$([ "$port" -eq 80 ] || echo ":$port")
  echo "Once the host says it serves, try: curl $address/appserver/rest/TEcho/Echo/hello"
fi
exec "$host" /console "${port_switch[@]}" "$@"
