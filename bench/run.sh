#!/usr/bin/env bash
# Measures the application server against nginx on loopback: both answer
# GET /appserver/rest/TEcho/Echo/hello with {"result":["hello"]}, both get the
# same number of server threads and the same wrk load, and the servers run on
# CPUs apart from wrk's. Prints req/s, p50 and p99 of each and the ratios.
#
# A third row, the HTTP server alone with a handler that returns the same
# bytes, tells the server's own cost from the method layer's. The servers
# take turns for ROUNDS rounds and each keeps its best round, so that a
# burst of load elsewhere on the machine does not decide the result.
#
# Environment: THREADS (server threads = wrk threads, default 4),
# CONNECTIONS (default 64), DURATION (seconds per round, default 5),
# ROUNDS (default 3), BUILD_DIR (default build-bench, built as Release when
# its binaries are missing).
set -euo pipefail

THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build-bench}
PATH_UNDER_TEST=/appserver/rest/TEcho/Echo/hello

install_missing() {
  # The project's own set-up, plus what only the benchmark needs.
  "$SOURCE_DIR/scripts/setup.sh" nginx wrk util-linux python3
}

build_if_needed() {
  if [[ ! -x $BUILD_DIR/bin/appserver-bench-server || ! -x $BUILD_DIR/bin/appserver-bench-stub-server ||
        ! -f $BUILD_DIR/bin/Echo.sm.catalog.so ]]; then
    cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" --target appserver-bench-server appserver-bench-stub-server Echo
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$PATH_UNDER_TEST" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# CPUs from this process's affinity mask (what nproc counts, what taskset
# set), one per physical core before any core's second thread, so that a
# server and wrk do not share a core where that can be helped: the servers
# get the first THREADS, wrk the next THREADS.
read -r SERVER_CPUS CLIENT_CPUS SERVER_CPU_MASK < <(python3 - "$THREADS" <<'PICK'
import os, sys
threads = int(sys.argv[1])
allowed = sorted(os.sched_getaffinity(0))
def core(cpu):
    try:
        with open(f"/sys/devices/system/cpu/cpu{cpu}/topology/physical_package_id") as package, \
             open(f"/sys/devices/system/cpu/cpu{cpu}/topology/core_id") as core_id:
            return package.read().strip(), core_id.read().strip()
    except OSError:
        return cpu
seen, first_threads, other_threads = set(), [], []
for cpu in allowed:
    (other_threads if core(cpu) in seen else first_threads).append(cpu)
    seen.add(core(cpu))
order = first_threads + other_threads
if 2 * threads > len(order):
    sys.exit(f"THREADS={threads} needs {2 * threads} CPUs, this process may use {len(order)}: {allowed}")
servers, clients = order[:threads], order[threads:2 * threads]
# nginx's worker_cpu_affinity mask: the rightmost digit is CPU 0.
mask = "".join("1" if cpu in servers else "0" for cpu in reversed(range(max(servers) + 1)))
print(",".join(map(str, servers)), ",".join(map(str, clients)), mask)
PICK
)
[[ -n $SERVER_CPUS ]] || exit 1

install_missing
build_if_needed

WORK_DIR=$(mktemp -d)
SERVER_PID=""
STUB_PID=""
NGINX_PID=""
cleanup() {
  [[ -n $SERVER_PID ]] && kill -TERM "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [[ -n $STUB_PID ]] && kill -TERM "$STUB_PID" 2>/dev/null && wait "$STUB_PID" 2>/dev/null
  [[ -n $NGINX_PID ]] && kill -QUIT "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK_DIR"
}
trap cleanup EXIT

# Prints the port a server announces on its first line of output.
announced_port() {
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$1")
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || { echo "a bench server did not start: $(cat "$1")" >&2; return 1; }
  echo "$port"
}

# The application server, and the HTTP server alone. Without its access
# log, as nginx runs below.
taskset -c "$SERVER_CPUS" "$BUILD_DIR/bin/appserver-bench-server" --port 0 --threads "$THREADS" --access-log off \
  >"$WORK_DIR/server.out" &
SERVER_PID=$!
APP_PORT=$(announced_port "$WORK_DIR/server.out")
wait_for_port "$APP_PORT"
taskset -c "$SERVER_CPUS" "$BUILD_DIR/bin/appserver-bench-stub-server" 0 "$THREADS" >"$WORK_DIR/stub.out" &
STUB_PID=$!
STUB_PORT=$(announced_port "$WORK_DIR/stub.out")
wait_for_port "$STUB_PORT"
# A client keeps its session: every request carries the id the server handed out.
SESSION_HEADER=$(curl -s -D - -o /dev/null "http://127.0.0.1:$APP_PORT$PATH_UNDER_TEST" | tr -d '\r' | grep -i '^x-appserver-session:' || true)
EXPECTED_BODY=$(curl -s "http://127.0.0.1:$APP_PORT$PATH_UNDER_TEST")

# nginx, answering with the same bytes and much the same headers.
NGINX_PORT=$(free_port)
mkdir -p "$WORK_DIR/nginx/logs"
cat >"$WORK_DIR/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
worker_cpu_affinity auto $SERVER_CPU_MASK;
error_log $WORK_DIR/nginx/logs/error.log warn;
pid $WORK_DIR/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $WORK_DIR/nginx/body;
  proxy_temp_path $WORK_DIR/nginx/proxy;
  fastcgi_temp_path $WORK_DIR/nginx/fastcgi;
  uwsgi_temp_path $WORK_DIR/nginx/uwsgi;
  scgi_temp_path $WORK_DIR/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = $PATH_UNDER_TEST {
      default_type application/json;
      add_header access-control-allow-origin "*";
      add_header X-AppServer-Session "0771be360389824e62534d257e0d9c03";
      add_header access-control-expose-headers "X-AppServer-Session";
      return 200 '$EXPECTED_BODY';
    }
  }
}
CONF
nginx -p "$WORK_DIR/nginx" -c "$WORK_DIR/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
wait_for_port "$NGINX_PORT"
NGINX_BODY=$(curl -s "http://127.0.0.1:$NGINX_PORT$PATH_UNDER_TEST")
[[ $NGINX_BODY == "$EXPECTED_BODY" ]] || { echo "nginx answers '$NGINX_BODY', not '$EXPECTED_BODY'" >&2; exit 1; }

# Latency in microseconds from wrk's "50.00%  123.45us" lines.
to_microseconds() {
  awk -v value="$1" 'BEGIN {
    n = value + 0; unit = value; sub(/^[0-9.]+/, "", unit)
    if (unit == "us") print n; else if (unit == "ms") print n * 1000; else if (unit == "s") print n * 1000000; else print n
  }'
}

run_wrk() {
  local port=$1 name=$2 header_args=()
  [[ -n ${3:-} ]] && header_args=(-H "$3")
  taskset -c "$CLIENT_CPUS" wrk -t "$THREADS" -c "$CONNECTIONS" -d 1s "${header_args[@]}" \
    "http://127.0.0.1:$port$PATH_UNDER_TEST" >/dev/null
  taskset -c "$CLIENT_CPUS" wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --latency "${header_args[@]}" \
    "http://127.0.0.1:$port$PATH_UNDER_TEST" >"$WORK_DIR/$name.wrk"
  if grep -q "Non-2xx\|Socket errors" "$WORK_DIR/$name.wrk"; then
    echo "$name: wrk saw errors:" >&2
    cat "$WORK_DIR/$name.wrk" >&2
  fi
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK_DIR/$name.wrk")
  p50=$(to_microseconds "$(awk '$1 == "50%" {print $2}' "$WORK_DIR/$name.wrk")")
  p99=$(to_microseconds "$(awk '$1 == "99%" {print $2}' "$WORK_DIR/$name.wrk")")
  echo "$rps $p50 $p99"
}

# Keeps, per server, the round with the highest throughput.
declare -A BEST
keep_best() {
  local name=$1 result=$2
  if [[ -z ${BEST[$name]:-} ]] || awk -v a="${result%% *}" -v b="${BEST[$name]%% *}" 'BEGIN {exit !(a > b)}'; then
    BEST[$name]=$result
  fi
}

NGINX_SESSION="X-AppServer-Session: 0771be360389824e62534d257e0d9c03"
for round in $(seq "$ROUNDS"); do
  keep_best appserver "$(run_wrk "$APP_PORT" appserver "$SESSION_HEADER")"
  keep_best nginx "$(run_wrk "$NGINX_PORT" nginx "$NGINX_SESSION")"
  keep_best http-only "$(run_wrk "$STUB_PORT" http-only "$NGINX_SESSION")"
done
read -r APP_RPS APP_P50 APP_P99 <<<"${BEST[appserver]}"
read -r NGINX_RPS NGINX_P50 NGINX_P99 <<<"${BEST[nginx]}"
read -r STUB_RPS STUB_P50 STUB_P99 <<<"${BEST[http-only]}"

echo "GET $PATH_UNDER_TEST, $THREADS server threads (CPUs $SERVER_CPUS), wrk $THREADS threads (CPUs $CLIENT_CPUS)," \
  "$CONNECTIONS connections, best of $ROUNDS rounds of ${DURATION}s"
printf '%-10s %12s %10s %10s\n' server req/s p50/us p99/us
printf '%-10s %12.0f %10.1f %10.1f\n' appserver "$APP_RPS" "$APP_P50" "$APP_P99"
printf '%-10s %12.0f %10.1f %10.1f\n' nginx "$NGINX_RPS" "$NGINX_P50" "$NGINX_P99"
printf '%-10s %12.0f %10.1f %10.1f   (the HTTP server with a handler that returns the same bytes)\n' \
  http-only "$STUB_RPS" "$STUB_P50" "$STUB_P99"
awk -v a="$APP_RPS" -v n="$NGINX_RPS" -v ap="$APP_P99" -v np="$NGINX_P99" -v s="$STUB_RPS" -v sp="$STUB_P99" 'BEGIN {
  printf "throughput appserver/nginx: %.2f (target >= 1.00)\n", a / n
  printf "p99 appserver/nginx:        %.2f (target <= 1.50)\n", ap / np
  printf "throughput http-only/nginx: %.2f, p99 http-only/nginx: %.2f\n", s / n, sp / np
}'
