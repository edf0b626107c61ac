#!/bin/sh
# Serves with an installed host and calls it: starts "<host> /console" on
# port 80, waits for its health answer, then GETs each path and compares the
# body with the one expected. Runs inside a network namespace of its own
# (tests/support/Own.Network.sh), so port 80 is its alone.
#   Call.Installed.Host.sh <host> <log> <path> <expected body> [<path> <expected body>]...
set -u
host=$1 log=$2
shift 2
"$host" /console >"$log" 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null; wait "$host_pid"' EXIT

deadline=$(($(date +%s) + 20))
until curl -sf -o /dev/null http://127.0.0.1/appserver/health; do
  if ! kill -0 "$host_pid" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
    echo "$host never answered on port 80:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
while [ $# -ge 2 ]; do
  body=$(curl -s "http://127.0.0.1$1")
  if [ "$body" != "$2" ]; then
    echo "GET $1 from $host answered $body, not $2" >&2
    exit 1
  fi
  echo "GET $1: $body"
  shift 2
done
