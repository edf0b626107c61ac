#!/usr/bin/env bash
# Measures appserver-host against nginx and h2o on loopback, inside a network
# namespace of its own, and prints one row per request shape with the median
# and spread of each server, the ratios and the goal (bench/Bench.Driver.py
# says how; bench/README.md what each row measures and what favours whom).
# Rows:
#   get1 get2 get4   GET TEcho/Echo/hello keeping a session, 1, 2 and 4 threads
#   nosession        the same without a session header
#   post64k post1m   POST echo of a 64 KiB and of a 1 MiB JSON string
#   get1c8 ... post1mc8  the rows above with 8 connections instead of 64
#   c1000 c1         1000 connections; 1 connection (latency)
#   tunnel           tunnel execute against the host's own REST GET
#   gzip64k          GET of a 64 KiB JSON answer, gzip'd
#   https h2         keep-alive GET over TLS: HTTP/1.1 (wrk), HTTP/2 (h2load)
#   tlsnew           new TLS connections per second (openssl s_time -new)
#   rss              memory per idle keep-alive connection
#   rsstls           memory per idle TLS connection
#   startup          exec to the first answer with 1 and with 100 packages
# Every throughput row also counts each server's system calls per request
# (perf stat, in a run of its own), how busy wrk and the server were, and how
# long their threads waited for a CPU. Every TLS client takes
# bench/Bench.Tls.Clients.cnf (TLS 1.3, TLS_AES_128_GCM_SHA256, X25519), and
# every server the same ECDSA P-256 certificate, made for the run.
# All rows take about 35 minutes, QUICK=1 about 12.
#
# Environment:
#   ROWS=get2,post64k   only these rows (default every row)
#   QUICK=1             shorter: DURATION=2 ROUNDS=3 unless given
#   DURATION=5          seconds per server per round
#   ROUNDS=5            interleaved rounds
#   CONNECTIONS=64      wrk's connections, where the row does not set them
#   SERVER_CPUS=2-5     the servers' CPUs; a row with T threads uses the first T
#   CLIENT_CPUS=6-9     wrk's CPUs (wrk runs one thread per CPU; at least as many
#                       as a row's server threads, or the row is skipped); by default,
#                       the servers take the first CPUs of this process's affinity mask
#                       and wrk all the others (`taskset -c 2-9 bench/run.sh`: servers
#                       on 2-5, wrk on 6-9)
#   IDLE_CONNECTIONS=10000  connections of the memory row
#   IDLE_TLS_CONNECTIONS=2000  connections of the TLS memory row
#   H2_CONNECTIONS=16   h2load's connections in the HTTP/2 row (100 streams each)
#   PEER_ACCESS_LOG=off     nginx and h2o without their access logs
#   COMPARE_BUILD_DIR=dir   another Release tree of the host (bench/run.sh with
#                           BUILD_DIR=dir in a checkout of another commit),
#                           run beside this one as one more contender
#   BUILD_DIR=build-bench   the Release tree, built when missing or stale
#   BUILD_JOBS=4            its parallel compilations
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build-bench}
BENCH_TARGETS=(appserver-host Echo Orders appserver-bench-stub-server appserver-bench-startup)
# The memory row keeps this many sockets open, in the client and in a server.
OPEN_FILES=$(( ${IDLE_CONNECTIONS:-10000} + 1000 ))

if [[ ${APPSERVER_BENCH_NAMESPACE:-} != 1 ]]; then
  # The project's own set-up, plus what only the benchmark needs.
  "$SOURCE_DIR/scripts/setup.sh" nginx h2o wrk util-linux python3 linux-perf nghttp2-client openssl procps
  if [[ ! -f $BUILD_DIR/build.ninja ]]; then
    cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  # Ninja rebuilds what is stale and does nothing when all is current.
  targets=()
  for target in "${BENCH_TARGETS[@]}"; do targets+=(--target "$target"); done
  cmake --build "$BUILD_DIR" --parallel "${BUILD_JOBS:-4}" "${targets[@]}" | { grep -v '^ninja: no work to do' || true; }
  # Run again inside a network namespace of its own: no server binds a port
  # of the machine, and port 80 is free for the host as a user runs it.
  if ! unshare -n true 2>/dev/null; then
    echo "bench: cannot create a network namespace (unshare -n), which needs root" >&2
    exit 1
  fi
  APPSERVER_BENCH_NAMESPACE=1 exec unshare -n "$0" "$@"
fi

ip link set lo up
# The new-connection row opens tens of thousands of connections a round:
# local ports from 10000 up, above every server's port (a client's socket on
# one would keep that server from listening), and ports in TIME_WAIT taken
# again (this namespace's own settings, not the machine's).
sysctl -q -w net.ipv4.ip_local_port_range="10000 65535" net.ipv4.tcp_tw_reuse=1
if (( $(ulimit -n) < OPEN_FILES )) && ! ulimit -n "$OPEN_FILES" 2>/dev/null; then
  echo "bench: the memory row needs $OPEN_FILES open files per process, and the limit is $(ulimit -Hn);" \
    "raise it or lower IDLE_CONNECTIONS" >&2
  exit 1
fi
OPENSSL_CONF="$SOURCE_DIR/bench/Bench.Tls.Clients.cnf" exec python3 -u "$SOURCE_DIR/bench/Bench.Driver.py"
