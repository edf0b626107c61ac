#!/bin/sh
# Runs a test program in a network namespace of its own, holding only
# loopback, so that it may listen on any port, 80 included, without meeting
# or disturbing what the machine serves. Root needs only the network
# namespace; another user gets it inside a user namespace of their own, whose
# root may bind port 80 there. Where neither can be made, the test is skipped
# with exit code 77.
#   Own.Network.sh <program> [arguments...]
for flags in -n -rn; do
  if reason=$(unshare $flags true 2>&1); then
    exec unshare $flags sh -c '
      ip link set lo up || { echo "Cannot bring up loopback; scripts/setup.sh installs ip (iproute2)" >&2; exit 1; }
      exec "$@"' sh "$@"
  fi
done
echo "Skipped: no network namespace of its own to serve in (unshare $flags: $reason)" >&2
exit 77
