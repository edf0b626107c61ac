#!/usr/bin/env bash
# Three hosts behind nginx, and then behind HAProxy, as docs/scale-out.md
# sets them up, in network namespaces of their own: the script's own
# namespace holds a bridge (10.77.0.1, where the load balancer listens), each
# host one namespace (10.77.0.11 to .13, /route h1 to h3, the load balancer
# listed as a trusted proxy) and the clients one more (10.77.0.2). Nothing
# outside them is touched, and they end with the script, Ctrl+C and failures
# included. It checks and prints:
#   1. affinity: a TOrders session keeps its items over many calls, and the
#      hosts see the client's address, not the load balancer's;
#   2. host loss: a host killed with SIGKILL while a client per session calls;
#      only its sessions start fresh, on another host, and no call fails but
#      the ones in flight on it;
#   3. a rolling restart: under clients that each keep a session for a few
#      seconds of calls (one every 50 ms), then start a new one, each host
#      in turn drains (SIGUSR2), stops by itself and starts again with a
#      new route (h1-2 after h1); no call fails, no session moves to
#      another host, and new sessions go to the other hosts meanwhile;
#      each drain's time is printed;
#   4. throughput through nginx (wrk) with sessions on 1, 2 and 3 hosts,
#      each host pinned to a CPU of its own, nginx and wrk to others: 3 hosts
#      >= 2.5 x 1 host.
#      Only where the process may use enough CPUs (taskset): it says so
#      otherwise.
# Exits with 1, saying what failed, when a check fails.
#   deploy/scale-out-test.sh            1 to 3 through nginx and through
#                                       HAProxy, then 4; affinity over 1000
#                                       calls, sessions of 4 s in 3
#   deploy/scale-out-test.sh --short    what CI runs: 1 and 2 through nginx,
#                                       3 through nginx and HAProxy;
#                                       affinity over 100 calls, sessions
#                                       of 2 s in 3
# Runs as root (it creates namespaces). Environment: BUILD_DIR (default
# build, built as Release where stale), DURATION (seconds per throughput
# round, default 5), ROUNDS (default 3).
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
SHORT=0
case "${1:-}" in
  --short) SHORT=1 ;;
  "") ;;
  *) echo "usage: $0 [--short]" >&2; exit 2 ;;
esac
AFFINITY_CALLS=$((SHORT ? 100 : 1000))
# The rolling restart's clients and how long each keeps a session.
ROLLING_CLIENTS=$((SHORT ? 6 : 12))
ROLLING_SESSION_SECONDS=$((SHORT ? 2 : 4))
HOSTS=(h1 h2 h3)
# Each host's route; a restart gives it a new one.
declare -A ROUTE=([h1]=h1 [h2]=h2 [h3]=h3)
routes() { local name; for name in "${HOSTS[@]:0:${1:-3}}"; do echo "${ROUTE[$name]}"; done; }
BALANCER_ADDRESS=10.77.0.1
CLIENT_ADDRESS=10.77.0.2
host_address() { echo "10.77.0.1$1"; } # host 1 to 3
# The throughput's CPUs: 1 per host, 3 for nginx, and 2 or 3 for wrk: with one
# thread wrk itself is what limits 3 hosts.
THROUGHPUT_CPUS=8

fail() {
  echo "scale-out test FAILED: $*" >&2
  exit 1
}

# The configurations run here are the ones docs/scale-out.md shows.
doc_block() { # the text of the doc's block fenced as <language>
  awk -v fence='```'"$1" '$0 == fence { inside = 1; next } inside && $0 == "```" { exit } inside' \
    "$SOURCE_DIR/docs/scale-out.md"
}
for balancer in nginx:scale-out.nginx.conf haproxy:scale-out.haproxy.cfg; do
  cmp -s <(doc_block "${balancer%%:*}") "$SOURCE_DIR/deploy/${balancer#*:}" ||
    fail "the ${balancer%%:*} configuration that docs/scale-out.md shows is not deploy/${balancer#*:}"
done

if [[ -z ${SCALE_OUT_NAMESPACE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || fail "it must run as root, to create its network namespaces (running as $(id -un))"
  packages=(nginx haproxy)
  [[ $SHORT -eq 1 ]] || packages+=(wrk procps)
  "$SOURCE_DIR/scripts/setup.sh" "${packages[@]}"
  "$SOURCE_DIR/scripts/build.sh" "$BUILD_DIR" "" appserver-host Echo Orders >/dev/null ||
    fail "the build of appserver-host in $BUILD_DIR failed; scripts/build.sh $BUILD_DIR \"\" appserver-host shows why"
  # The rest runs in a network namespace of its own, which holds the bridge,
  # and as the first process of a process namespace: whatever ends the
  # script, SIGKILL included, the kernel ends every process it started.
  SCALE_OUT_NAMESPACE=1 exec unshare --net --pid --fork --mount-proc -- "$0" "$@"
fi

WORK_DIR=$(mktemp -d)
HOLDERS=() # the processes that keep the hosts' and the client's namespaces
declare -A HOST_PID
BALANCER_PID=""
cleanup() {
  [[ -z $BALANCER_PID ]] || stop_balancer
  local pid
  for pid in "${HOST_PID[@]}" "${HOLDERS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK_DIR"
}
trap cleanup EXIT
trap 'echo "scale-out test interrupted" >&2; exit 130' INT
trap 'exit 143' TERM

ip link set lo up
ip link add scale-out type bridge
ip addr add "$BALANCER_ADDRESS/24" dev scale-out
ip link set scale-out up

# A namespace on the bridge at an address, held by a process that sleeps:
# sets ATTACHED to its pid. Children that outlive a call, like this one, run
# in sessions of their own (setsid, which keeps their pid): Ctrl+C reaches
# only the script and the call it waits for, and the cleanup ends the rest.
attach() {
  local name=$1 address=$2 own pid
  setsid unshare --net -- sleep infinity >/dev/null &
  pid=$!
  HOLDERS+=("$pid")
  own=$(readlink /proc/self/ns/net)
  for _ in $(seq 100); do
    [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) != "$own" ]] && break
    sleep 0.02
  done
  [[ $(readlink "/proc/$pid/ns/net") != "$own" ]] || fail "the network namespace of $name (unshare --net) did not come up"
  ip link add "v-$name" type veth peer name eth0 netns "$pid"
  ip link set "v-$name" master scale-out up
  nsenter --target "$pid" --net sh -c "ip link set lo up && ip addr add $address/24 dev eth0 && ip link set eth0 up"
  ATTACHED=$pid
}
in_namespace() { local pid=$1; shift; nsenter --target "$pid" --net -- "$@"; }

attach client "$CLIENT_ADDRESS"
CLIENT_NAMESPACE=$ATTACHED
declare -A HOST_NAMESPACE
for number in 1 2 3; do
  attach "h$number" "$(host_address "$number")"
  HOST_NAMESPACE[h$number]=$ATTACHED
done

# The CPUs: one per host, then nginx's and wrk's, from this process's
# affinity mask; without enough of them nothing is pinned.
mapfile -t CPUS < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (cpu = $1; cpu <= ($2 == "" ? $1 : $2); cpu++) print cpu }')
PINNED=0
[[ $SHORT -eq 0 && ${#CPUS[@]} -ge $THROUGHPUT_CPUS ]] && PINNED=1
WRK_THREADS=$(( ${#CPUS[@]} >= 9 ? 3 : 2 ))
# The taskset prefix for <count> CPUs from index <first>, none when unpinned.
pinned() {
  [[ $PINNED -eq 1 ]] && echo taskset -c "$(IFS=,; echo "${CPUS[*]:$1:$2}")"
  return 0
}

# A drain ends after 3 s without calls: sixty times the clients' 50 ms, and
# as long as nginx leaves out a host that failed (fail_timeout).
cat >"$WORK_DIR/host.json" <<JSON
{ "limits": { "trustedProxies": ["$BALANCER_ADDRESS"] }, "drain": { "idleMs": 3000 } }
JSON

wait_for() { # wait_for <what> <url> [namespace pid]
  local what=$1 url=$2
  for _ in $(seq 200); do
    if [[ -n ${3:-} ]]; then
      in_namespace "$3" curl -sf -o /dev/null "$url" && return 0
    else
      curl -sf -o /dev/null "$url" && return 0
    fi
    sleep 0.05
  done
  fail "$what does not answer $url within 10 s"
}

start_host() {
  local number=$1 name=h$1
  # shellcheck disable=SC2046 # the taskset prefix, split into its words
  setsid nsenter --target "${HOST_NAMESPACE[$name]}" --net -- $(pinned $((number - 1)) 1) \
    "$BUILD_DIR/bin/appserver-host" /console /route "${ROUTE[$name]}" /config "$WORK_DIR/host.json" \
    >"$WORK_DIR/$name.log" 2>&1 &
  HOST_PID[$name]=$!
  # The shell reports no end of it: the host loss kills one on purpose.
  disown "${HOST_PID[$name]}"
  wait_for "host $name" "http://$(host_address "$number")/appserver/health"
}

# nginx with the configuration of docs/scale-out.md.
start_nginx() {
  local workers=1 affinity=""
  if [[ $PINNED -eq 1 ]]; then
    workers=3
    # A binary mask, CPU 0 the rightmost digit.
    local cpu mask=0 binary=""
    for cpu in "${CPUS[@]:3:3}"; do mask=$((mask | 1 << cpu)); done
    while ((mask)); do binary=$((mask & 1))$binary; mask=$((mask >> 1)); done
    affinity="worker_cpu_affinity auto $binary;"
  fi
  mkdir -p "$WORK_DIR/nginx"
  cat >"$WORK_DIR/nginx.conf" <<CONF
worker_processes $workers;
$affinity
pid $WORK_DIR/nginx.pid;
error_log $WORK_DIR/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK_DIR/nginx/body;
  proxy_temp_path $WORK_DIR/nginx/proxy;
  fastcgi_temp_path $WORK_DIR/nginx/fastcgi;
  uwsgi_temp_path $WORK_DIR/nginx/uwsgi;
  scgi_temp_path $WORK_DIR/nginx/scgi;
  include $SOURCE_DIR/deploy/scale-out.nginx.conf;
}
CONF
  setsid nginx -p "$WORK_DIR/nginx" -c "$WORK_DIR/nginx.conf" -g 'daemon off;' >"$WORK_DIR/nginx.log" 2>&1 &
  BALANCER_PID=$!
  wait_for nginx "$URL/appserver/health" "$CLIENT_NAMESPACE"
}

# HAProxy with its configuration of docs/scale-out.md.
start_haproxy() {
  setsid haproxy -db -f "$SOURCE_DIR/deploy/scale-out.haproxy.cfg" >"$WORK_DIR/haproxy.log" 2>&1 &
  BALANCER_PID=$!
  wait_for HAProxy "$URL/appserver/health" "$CLIENT_NAMESPACE"
}

stop_balancer() {
  kill -TERM "$BALANCER_PID"
  wait "$BALANCER_PID" || true
  BALANCER_PID=""
}

# A check's client; Ctrl+C while it runs ends the script, not the check.
client() {
  local status=0
  in_namespace "$CLIENT_NAMESPACE" python3 "$SOURCE_DIR/deploy/scale-out-client.py" "$@" || status=$?
  [[ $status -ne 130 ]] || exit 130
  return "$status"
}

# The calls in the first hosts' access logs so far, one line each.
rest_lines() {
  cat "$WORK_DIR"/h?.log | awk '$4 ~ "^/appserver/rest/"' | wc -l
}

# Waits until those logs hold <count> calls: a host writes its log in
# batches, what is pending at least every 100 ms.
wait_for_rest_lines() {
  local count=$1 deadline=$((SECONDS + 5))
  while (($(rest_lines) < count)); do
    ((SECONDS < deadline)) || fail "the hosts' access logs hold $(rest_lines) calls after 5 s, not $count"
    sleep 0.05
  done
}

# Affinity, the client the hosts see, and the loss of host <victim>, which
# is started again after it.
check_balancer() {
  local balancer=$1 victim=$2 before
  echo "== through $balancer"
  before=$(rest_lines)
  client affinity "$URL" "$AFFINITY_CALLS" || fail "a session did not keep its items through $balancer"
  wait_for_rest_lines $((before + AFFINITY_CALLS))
  local seen
  seen=$(cat "$WORK_DIR"/h?.log | awk '$4 ~ "^/appserver/rest/" { print $2 }' | sort -u | paste -sd ' ')
  [[ $seen == "$CLIENT_ADDRESS" ]] ||
    fail "the hosts saw calls come from '$seen', not only from the client $CLIENT_ADDRESS that $balancer names in X-Forwarded-For"
  echo "client address: the hosts see $CLIENT_ADDRESS, named by $balancer ($BALANCER_ADDRESS, a trusted proxy)"
  rolling_restart "$balancer"
  mapfile -t current < <(routes)
  client host-loss "$URL" "${ROUTE[$victim]}" "${HOST_PID[$victim]}" "$(host_address "${victim#h}")" 3 "${current[@]}" ||
    fail "losing host $victim behind $balancer changed more than its own sessions"
  start_host "${victim#h}"
}

# The state of process <pid> (R, S, Z, ...); none once it is gone.
process_state() { awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null || true; }

# Each host in turn drains, stops by itself and starts again with a new
# route, under clients that keep sessions of a few seconds each.
rolling_restart() {
  local balancer=$1 name number began ended pid status=0
  local ready=$WORK_DIR/rolling-ready stop=$WORK_DIR/rolling-stop drains=$WORK_DIR/drains.txt
  rm -f "$ready" "$stop"
  : >"$drains"
  client rolling "$URL" "$ROLLING_CLIENTS" "$ROLLING_SESSION_SECONDS" "$ready" "$stop" "$drains" \
    >"$WORK_DIR/rolling.txt" 2>&1 &
  local load=$!
  for _ in $(seq 200); do [[ -e $ready ]] && break; sleep 0.05; done
  [[ -e $ready ]] || fail "the rolling restart's clients did not all start a session through $balancer within 10 s"
  echo "rolling restart through $balancer:"
  for number in 1 2 3; do
    name=h$number
    pid=${HOST_PID[$name]}
    began=$(date +%s.%N)
    kill -USR2 "$pid"
    # The longest drain is 5 minutes; its sessions last a few seconds.
    for _ in $(seq 1200); do [[ $(process_state "$pid") =~ ^[^Z]$ ]] || break; sleep 0.05; done
    [[ $(process_state "$pid") =~ ^[^Z]$ ]] && fail "host $name still runs 60 s after SIGUSR2: $(tail -3 "$WORK_DIR/$name.log")"
    ended=$(date +%s.%N)
    echo "${ROUTE[$name]} $began $ended" >>"$drains"
    grep -q "Drained in" "$WORK_DIR/$name.log" || fail "host $name stopped without its drain: $(tail -3 "$WORK_DIR/$name.log")"
    # The requests it refused with 503 while it drained, which the balancer
    # passed on: its access log's lines of that status, health checks aside.
    local refused
    refused=$(awk '$5 == 503 && $4 != "/appserver/health"' "$WORK_DIR/$name.log" | wc -l)
    awk -v route="${ROUTE[$name]}" -v began="$began" -v ended="$ended" -v refused="$refused" \
      'BEGIN { printf "  %s drained and stopped in %.1f s, refusing %d requests with 503\n", route, ended - began, refused }'
    # A new route of the same host: h1, then h1-2, h1-3, ...
    local generation=${ROUTE[$name]#"$name"}
    generation=${generation#-}
    ROUTE[$name]=$name-$((${generation:-1} + 1))
    start_host "$number"
  done
  touch "$stop"
  wait "$load" || status=$?
  [[ $status -ne 130 ]] || exit 130
  cat "$WORK_DIR/rolling.txt"
  [[ $status -eq 0 ]] || fail "a rolling restart through $balancer failed a call, moved a session or sent a new one to a draining host"
}

URL=http://$BALANCER_ADDRESS
for number in 1 2 3; do start_host "$number"; done
start_nginx
check_balancer nginx h2
stop_balancer
start_haproxy
if [[ $SHORT -eq 1 ]]; then
  rolling_restart HAProxy
  stop_balancer
  echo "scale-out test passed (short)"
  exit 0
fi
check_balancer HAProxy h3
stop_balancer
start_nginx

# Throughput through nginx with sessions on 1, 2 and 3 hosts, taking turns;
# each keeps its best round, with how busy the hosts that served and nginx
# kept their CPUs. Each call lists a session's items, work that the host
# does and nginx does not.
THROUGHPUT_PATH=/appserver/rest/TOrders/List
THROUGHPUT_SESSIONS=16 # on each route
THROUGHPUT_ITEMS=1000
cpu_ticks() { # the CPU time of processes, all their threads, in clock ticks
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
if [[ $PINNED -eq 0 ]]; then
  echo "throughput: not measured: it needs $THROUGHPUT_CPUS CPUs (a host on each of 3, nginx on 3, wrk on 2)," \
    "this process may use ${#CPUS[@]} (${CPUS[*]})"
else
  mapfile -t current < <(routes)
  client fill "$URL" "$THROUGHPUT_SESSIONS" "$THROUGHPUT_ITEMS" "${current[@]}" >"$WORK_DIR/sessions.txt" ||
    fail "the sessions for the throughput did not get their items"
  declare -A BEST BUSY
  for _ in $(seq "$ROUNDS"); do
    for hosts in 1 2 3; do
      mapfile -t sessions < <(awk -v routes="$(routes "$hosts" | paste -sd ' ')" \
        'BEGIN { for (i = split(routes, names); i > 0; i--) wanted[names[i]] = 1 } $1 in wanted { print $2 }' \
        "$WORK_DIR/sessions.txt")
      # Fewer connections than the calls one client may run at once on a
      # host (limits.maxWorkersPerClient): every call comes from wrk's address.
      wrk=(wrk -t "$WRK_THREADS" -c 120 -s "$SOURCE_DIR/deploy/scale-out-wrk.lua")
      # shellcheck disable=SC2046 # the taskset prefix, split into its words
      in_namespace "$CLIENT_NAMESPACE" $(pinned 6 "$WRK_THREADS") "${wrk[@]}" -d 1s "$URL$THROUGHPUT_PATH" -- "${sessions[@]}" >/dev/null
      serving=()
      for number in $(seq "$hosts"); do serving+=("${HOST_PID[h$number]}"); done
      mapfile -t workers < <(pgrep -P "$BALANCER_PID")
      hosts_before=$(cpu_ticks "${serving[@]}")
      nginx_before=$(cpu_ticks "${workers[@]}")
      # shellcheck disable=SC2046
      in_namespace "$CLIENT_NAMESPACE" $(pinned 6 "$WRK_THREADS") "${wrk[@]}" -d "${DURATION}s" "$URL$THROUGHPUT_PATH" -- "${sessions[@]}" \
        >"$WORK_DIR/wrk-$hosts.txt"
      busy=$(awk -v hosts="$hosts" -v ticks="$(getconf CLK_TCK)" -v seconds="$DURATION" \
        -v served=$(($(cpu_ticks "${serving[@]}") - hosts_before)) -v proxied=$(($(cpu_ticks "${workers[@]}") - nginx_before)) \
        'BEGIN { printf "hosts %.0f%%, nginx %.0f%%", 100 * served / ticks / seconds / hosts, 100 * proxied / ticks / seconds / 3 }')
      if grep -q "Non-2xx\|Socket errors" "$WORK_DIR/wrk-$hosts.txt"; then
        cat "$WORK_DIR/wrk-$hosts.txt" >&2
        fail "wrk saw errors through nginx with sessions on $hosts host(s)"
      fi
      rps=$(awk '/^Requests\/sec:/ { print $2 }' "$WORK_DIR/wrk-$hosts.txt")
      if [[ -z ${BEST[$hosts]:-} ]] || awk -v a="$rps" -v b="${BEST[$hosts]}" 'BEGIN { exit !(a > b) }'; then
        BEST[$hosts]=$rps
        BUSY[$hosts]=$busy
      fi
    done
  done
  echo "throughput: GET $THROUGHPUT_PATH through nginx in $THROUGHPUT_SESSIONS sessions per host of $THROUGHPUT_ITEMS items each," \
    "best of $ROUNDS rounds of ${DURATION}s; hosts on CPUs ${CPUS[*]:0:3}, nginx on ${CPUS[*]:3:3}," \
    "wrk ($WRK_THREADS threads, 120 connections) on ${CPUS[*]:6:$WRK_THREADS}"
  for hosts in 1 2 3; do
    awk -v hosts="$hosts" -v rps="${BEST[$hosts]}" -v one="${BEST[1]}" -v busy="${BUSY[$hosts]}" \
      'BEGIN { printf "  %d host(s): %8.0f req/s, %.2f x 1 host (CPUs busy: %s)\n", hosts, rps, rps / one, busy }'
  done
  awk -v three="${BEST[3]}" -v one="${BEST[1]}" 'BEGIN { exit !(three >= 2.5 * one) }' ||
    fail "3 hosts serve ${BEST[3]} req/s through nginx, less than 2.5 x the ${BEST[1]} of 1 host"
fi

echo "scale-out test passed"
