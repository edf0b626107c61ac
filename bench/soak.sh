#!/usr/bin/env bash
# Soaks the real host (appserver-host /console /port 80 with default
# settings) in a network namespace of its own and prints a table, the goal
# beside each figure:
#   1. 10000 idle kept-alive connections: how many were served, the memory
#      each holds, and when the host closed them (its idle deadline);
#   2. 10000 slow connections, a header byte every few seconds, opened again
#      as the host closes them, while a normal client calls in a loop on new
#      connections: its success rate and p99, and when the host closed the
#      slow ones (its header deadline);
#   3. the host's resident memory before, at the peak and after each load;
#   4. a stop under wrk with calls of TEcho.Sleep in flight: each completes
#      and the host exits 0 within its grace;
#   5. descriptor exhaustion: a host limited to 1024 descriptors and 2000
#      connections at once: it survives, answers what it can, closes the rest
#      at once without spinning, and serves again as soon as they are gone;
#   6. chunk framing floods: connections that each send a chunk extension,
#      leading zeros of a chunk size or a trailer field that never ends, as
#      fast as the host takes it: the host refuses each and its memory stays;
#   7. slow readers of large answers: 500 connections each posting an 8 MiB
#      string to TEcho.Echo and taking the answer a byte a second: the
#      host's peak stays within its memory budget (512 MiB by default) plus
#      64 MiB, and its memory comes back once they have closed.
# Each phase is bounded in time; the whole takes about five minutes. Exits
# 1 when a figure misses its goal.
#
# Environment: BUILD_DIR (default build-soak, built as Release when its host
# is missing), HOST_CPUS (default 6,7), CLIENT_CPUS (default 10,11),
# SLOW_SECONDS (default 60), CONNECTIONS (default 10000).
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build-soak}
HOST_CPUS=${HOST_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-10,11}
SLOW_SECONDS=${SLOW_SECONDS:-60}
CONNECTIONS=${CONNECTIONS:-10000}
# A slow client's pace: a byte every this many seconds.
SLOW_INTERVAL=3
EXHAUSTION_LIMIT=1024
EXHAUSTION_CONNECTIONS=2000
SLEEP_CALLS=20
SLEEP_MILLISECONDS=2000
FLOOD_CONNECTIONS=16
FLOOD_SECONDS=20
READERS=500
# The largest string whose JSON array fits the default body limit (8 MiB).
READER_BYTES=8388000
# Beyond the response deadline (30 s), which ends every reader.
READER_SECONDS=45
MEMORY_BUDGET=$((512 * 1024 * 1024))
HOST=$BUILD_DIR/bin/appserver-host
CLIENT=$SOURCE_DIR/bench/soak/Soak.Client.py
HELLO=http://127.0.0.1/appserver/rest/TEcho/Echo/hello

if [[ ${APPSERVER_SOAK_NAMESPACE:-} != 1 ]]; then
  "$SOURCE_DIR/scripts/setup.sh" wrk util-linux python3 iproute2 procps
  if [[ ! -x $HOST || ! -f $BUILD_DIR/bin/Echo.sm.catalog.so ]]; then
    cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" --parallel 4 --target appserver-host Echo
  fi
  # Port 80 and every connection below are this namespace's alone.
  exec unshare -n env APPSERVER_SOAK_NAMESPACE=1 "$0" "$@"
fi

ip link set lo up
# Room for the connections that the slow clients open again and again.
sysctl -q -w net.ipv4.ip_local_port_range="1024 65535"
# The clients hold as many connections as the host.
if (($(ulimit -Hn) < CONNECTIONS + 1024)); then
  echo "The soak needs $((CONNECTIONS + 1024)) descriptors per process; this shell's hard limit is $(ulimit -Hn) (ulimit -Hn)" >&2
  exit 1
fi
ulimit -n "$(ulimit -Hn)"

WORK_DIR=$(mktemp -d)
HOST_PID=""
cleanup() {
  [[ -n $HOST_PID ]] && kill -TERM "$HOST_PID" 2>/dev/null && wait "$HOST_PID" 2>/dev/null
  rm -rf "$WORK_DIR"
}
trap cleanup EXIT
# Default settings, whatever /etc/appserver or the build holds.
echo '{}' >"$WORK_DIR/defaults.json"

# start_host DESCRIPTORS: the host with that descriptor limit, on the host CPUs.
start_host() {
  (ulimit -n "$1"; exec taskset -c "$HOST_CPUS" "$HOST" /console /port 80 /config "$WORK_DIR/defaults.json") \
    >/dev/null 2>"$WORK_DIR/host.err" &
  HOST_PID=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$HELLO" && return 0
    sleep 0.1
  done
  echo "the host did not start: $(cat "$WORK_DIR/host.err")" >&2
  exit 1
}

client() {
  timeout 120 taskset -c "$CLIENT_CPUS" python3 "$CLIENT" "$@"
}

rss() { awk '/^VmRSS:/ {print $2 * 1024}' "/proc/$HOST_PID/status"; }

metric() {
  curl -s http://127.0.0.1/appserver/metrics | awk -v name="$1" '$1 == name {print $2}'
}

# Waits (30 s at most) for the host to close every client connection but
# the one asking, then the time its memory release takes to notice.
settle() {
  for _ in $(seq 300); do
    [[ $(metric 'appserver_connections_open{tls="false"}') == 1 ]] && break
    sleep 0.1
  done
  sleep 2
}

# A figure of a client's report; -1 for one it could not take.
json() {
  python3 -c 'import json, sys; value = json.load(open(sys.argv[1]))[sys.argv[2]]; print(-1 if value is None else value)' "$1" "$2"
}

# Milliseconds from wrk's "99%  12.34ms".
milliseconds() {
  awk -v value="$1" 'BEGIN {
    n = value + 0; unit = value; sub(/^[0-9.]+/, "", unit)
    if (unit == "us") print n / 1000; else if (unit == "s") print n * 1000; else print n
  }'
}

# Successful answers of a wrk run as a percentage of its attempts.
success_rate() {
  awk '/requests in/ {requests = $1}
       /Non-2xx/ {bad += $NF}
       /Socket errors/ {gsub(",", ""); errors = $4 + $6 + $8 + $10}
       END {printf "%.3f", requests + errors ? 100 * (requests - bad) / (requests + errors) : 0}' "$1"
}

ROWS=()
# row WHAT FIGURE GOAL PASSED(yes/no)
row() { ROWS+=("$(printf '%-58s %-26s %-24s %s' "$1" "$2" "$3" "$([[ $4 == yes ]] && echo ok || echo MISSED)")"); }
check() { awk "BEGIN {exit !($1)}" && echo yes || echo no; }
mib() { awk -v bytes="$1" 'BEGIN {printf "%.1f MiB", bytes / 1048576}'; }

start_host "$(ulimit -Hn)"
# The normal client keeps its session, as the idle connections do: the
# memory measured is the connections', not that of sessions made per call.
SESSION=$(curl -s -D - -o /dev/null "$HELLO" | tr -d '\r' | awk -F': ' 'tolower($1) == "x-appserver-session" {print $2}')
IN_SESSION="X-AppServer-Session: $SESSION"
RSS_START=$(rss)

# 1. Idle kept-alive connections, in the same session, on a fresh host:
# memory that a load before left to the allocator would hide their cost.
client idle 80 "$HOST_PID" "$CONNECTIONS" "$SESSION" 45 >"$WORK_DIR/idle.json"
settle
RSS_AFTER_IDLE=$(rss)
ACCEPTED=$(json "$WORK_DIR/idle.json" accepted)
PER_CONNECTION=$(awk -v held="$(json "$WORK_DIR/idle.json" rss_held)" -v before="$(json "$WORK_DIR/idle.json" rss_before)" \
  -v n="$ACCEPTED" 'BEGIN {printf "%.1f", n ? (held - before) / n / 1024 : 0}')
IDLE_P50=$(json "$WORK_DIR/idle.json" close_after_p50)
IDLE_MAX=$(json "$WORK_DIR/idle.json" close_after_max)
IDLE_LAG=$(json "$WORK_DIR/idle.json" client_lag_max)
row "idle kept-alive connections served" "$ACCEPTED of $CONNECTIONS" "$CONNECTIONS" "$(check "$ACCEPTED == $CONNECTIONS")"
row "  resident memory per idle connection" "$PER_CONNECTION KiB" "<= 16 KiB" "$(check "$PER_CONNECTION <= 16")"
row "  closed by the host (idle deadline 30 s)" \
  "$(json "$WORK_DIR/idle.json" closed_by_server) after $(printf '%.1f' "$IDLE_P50") s, max $(printf '%.1f' "$IDLE_MAX")" \
  "30 s (+- client lag $(printf '%.1f' "$IDLE_LAG") s)" \
  "$(check "$IDLE_P50 >= 29.5 - $IDLE_LAG && $IDLE_MAX <= 30.5 + $IDLE_LAG")"

# 2. Slow connections beside a normal client.
taskset -c "$CLIENT_CPUS" wrk -t 1 -c 1 -d 5s --latency --timeout 2s -H "Connection: close" -H "$IN_SESSION" "$HELLO" \
  >"$WORK_DIR/alone.wrk"
taskset -c "$CLIENT_CPUS" wrk -t 1 -c 1 -d "${SLOW_SECONDS}s" --latency --timeout 2s -H "Connection: close" \
  -H "$IN_SESSION" "$HELLO" >"$WORK_DIR/normal.wrk" &
WRK_PID=$!
client slow 80 "$HOST_PID" "$CONNECTIONS" "$SLOW_SECONDS" "$SLOW_INTERVAL" >"$WORK_DIR/slow.json"
wait "$WRK_PID"
settle
RSS_AFTER_SLOW=$(rss)
ALONE_P99=$(milliseconds "$(awk '$1 == "99%" {print $2}' "$WORK_DIR/alone.wrk")")
P99=$(milliseconds "$(awk '$1 == "99%" {print $2}' "$WORK_DIR/normal.wrk")")
RATE=$(success_rate "$WORK_DIR/normal.wrk")
CALLS=$(awk '/requests in/ {print $1}' "$WORK_DIR/normal.wrk")
row "normal client under $CONNECTIONS slow connections: success" "$RATE % of $CALLS" ">= 99.9 %" \
  "$(check "$RATE >= 99.9")"
row "  its p99 (alone: $ALONE_P99 ms)" "$P99 ms" "<= 50 ms" "$(check "$P99 <= 50")"
CLOSED_P50=$(json "$WORK_DIR/slow.json" close_after_p50)
CLOSED_MAX=$(json "$WORK_DIR/slow.json" close_after_max)
SLOW_LAG=$(json "$WORK_DIR/slow.json" client_lag_max)
row "slow connections closed by the host (header deadline 10 s)" \
  "$(json "$WORK_DIR/slow.json" closed_by_server) after $(printf '%.1f' "$CLOSED_P50") s, max $(printf '%.1f' "$CLOSED_MAX")" \
  "10 s (+ client lag $(printf '%.1f' "$SLOW_LAG") s)" \
  "$(check "$CLOSED_P50 >= 9.5 && $CLOSED_MAX <= 10.5 + $SLOW_LAG")"

# 3. Memory back after the loads.
row "resident memory: start, after the idle, after the slow load" \
  "$(mib "$RSS_START"), $(mib "$RSS_AFTER_IDLE"), $(mib "$RSS_AFTER_SLOW")" "<= start + 16 MiB" \
  "$(check "$RSS_AFTER_SLOW <= $RSS_START + 16777216 && $RSS_AFTER_IDLE <= $RSS_START + 16777216")"
row "  at the peaks: idle, slow" \
  "$(mib "$(json "$WORK_DIR/idle.json" rss_held)"), $(mib "$(json "$WORK_DIR/slow.json" peak_rss)")" "-" yes

# 4. A stop under wrk with calls in flight.
taskset -c "$CLIENT_CPUS" wrk -t 2 -c 16 -d 6s -H "$IN_SESSION" "$HELLO" >"$WORK_DIR/stop.wrk" 2>&1 &
WRK_PID=$!
sleep 1  # wrk's load under way
client sleep 80 "$HOST_PID" "$SLEEP_CALLS" "$SLEEP_MILLISECONDS" >"$WORK_DIR/stop.json"
EXIT_CODE=0
wait "$HOST_PID" || EXIT_CODE=$?
HOST_PID=""
wait "$WRK_PID" || true
COMPLETED=$(json "$WORK_DIR/stop.json" completed)
EXITED_AFTER=$(json "$WORK_DIR/stop.json" exited_after)
row "stop under wrk: calls of ${SLEEP_MILLISECONDS} ms in flight completed" \
  "$COMPLETED of $(json "$WORK_DIR/stop.json" running_at_stop) running" "$SLEEP_CALLS of $SLEEP_CALLS" \
  "$(check "$COMPLETED == $SLEEP_CALLS")"
row "  host's exit code, and its exit after the stop" "$EXIT_CODE, after $(printf '%.2f' "$EXITED_AFTER") s" \
  "0, within the grace (10 s)" "$(check "$EXIT_CODE == 0 && $EXITED_AFTER >= 0 && $EXITED_AFTER <= 10")"

# 5. Descriptor exhaustion.
start_host "$EXHAUSTION_LIMIT"
client exhaust 80 "$HOST_PID" "$EXHAUSTION_CONNECTIONS" 15 >"$WORK_DIR/exhaust.json"
ALIVE=$(kill -0 "$HOST_PID" 2>/dev/null && curl -sf -o /dev/null "$HELLO" && echo yes || echo no)
HUNG=$(json "$WORK_DIR/exhaust.json" hung)
SHED=$(json "$WORK_DIR/exhaust.json" closed_unanswered)
SHED_AFTER=$(json "$WORK_DIR/exhaust.json" closed_after_max)
RECOVERED=$(json "$WORK_DIR/exhaust.json" recovered_after)
row "$EXHAUSTION_CONNECTIONS connections, host limited to $EXHAUSTION_LIMIT descriptors: answered" \
  "$(json "$WORK_DIR/exhaust.json" answered)" "what descriptors allow" "$(check "$(json "$WORK_DIR/exhaust.json" answered) > 0")"
row "  closed unanswered, at the latest after connecting" \
  "$SHED, $( [[ $SHED_AFTER == -1 ]] && echo - || printf '%.2f s' "$SHED_AFTER")" "at once (<= 1 s)" \
  "$(check "$SHED_AFTER <= 1")"
row "  left hanging (no answer, no close, 15 s)" "$HUNG" "0" "$(check "$HUNG == 0")"
BUSY=$(awk -v busy="$(json "$WORK_DIR/exhaust.json" busy_while_exhausted)" 'BEGIN {printf "%.1f", 100 * busy}')
row "  host's processor use while out of descriptors, idle" "$BUSY % of a CPU" "<= 5 % (no spinning)" \
  "$(check "$BUSY <= 5")"
row "  host alive; a new call served after they close" \
  "$ALIVE, $( [[ $RECOVERED == -1 ]] && echo never || printf '%.3f s' "$RECOVERED")" "yes, at once (<= 1 s)" \
  "$(check "\"$ALIVE\" == \"yes\" && $RECOVERED >= 0 && $RECOVERED <= 1")"

# 6. and 7. on a host of their own.
kill -TERM "$HOST_PID" && wait "$HOST_PID" || true
start_host "$(ulimit -Hn)"
client chunks 80 "$HOST_PID" "$FLOOD_CONNECTIONS" "$FLOOD_SECONDS" >"$WORK_DIR/chunks.json"
FLOOD_RISE=$(($(json "$WORK_DIR/chunks.json" rss_peak) - $(json "$WORK_DIR/chunks.json" rss_before)))
REFUSED=$(python3 -c 'import json, sys; print(sum(json.load(open(sys.argv[1]))["statuses"].get(s, 0) for s in ("400", "431")))' \
  "$WORK_DIR/chunks.json")
row "chunk framing floods ($FLOOD_CONNECTIONS connections, $FLOOD_SECONDS s): refused" "$REFUSED" "> 0, each at its limit" \
  "$(check "$REFUSED > 0")"
row "  resident memory's rise" "$(mib "$FLOOD_RISE")" "< 16 MiB" "$(check "$FLOOD_RISE < 16777216")"
settle
RSS_IDLE=$(rss)
client readers 80 "$HOST_PID" "$READERS" "$READER_BYTES" "$READER_SECONDS" >"$WORK_DIR/readers.json"
settle
RSS_AFTER_READERS=$(rss)
READERS_PEAK=$(json "$WORK_DIR/readers.json" rss_peak)
row "$READERS slow readers of 8 MiB answers: answered (200 / 503)" \
  "$(python3 -c 'import json, sys; s = json.load(open(sys.argv[1]))["statuses"]; print(s.get("200", 0), "/", s.get("503", 0))' \
    "$WORK_DIR/readers.json")" "-" yes
row "  resident memory at the peak" "$(mib "$READERS_PEAK")" "<= budget $(mib "$MEMORY_BUDGET") + 64 MiB" \
  "$(check "$READERS_PEAK <= $MEMORY_BUDGET + 67108864")"
row "  resident memory before, and after they closed" "$(mib "$RSS_IDLE"), $(mib "$RSS_AFTER_READERS")" \
  "<= before + 32 MiB" "$(check "$RSS_AFTER_READERS <= $RSS_IDLE + 33554432")"

echo "appserver-host /console /port 80, default settings; host on CPUs $HOST_CPUS, clients on CPUs $CLIENT_CPUS"
printf '%-58s %-26s %-24s %s\n' "" figure goal ""
printf '%s\n' "${ROWS[@]}"
if printf '%s\n' "${ROWS[@]}" | grep -q 'MISSED$'; then
  exit 1
fi
