# Sourced by the shell benchmarks: the private network namespace, the build's two programs, a
# work folder under the build, and one cleanup for what a benchmark starts (nginx, the delay
# proxy, tc on lo). Usage, at the top of a benchmark:
#   source "$(dirname "$0")/lib/common.sh"
#   bench_begin NAME "$@"          # re-runs the script inside `unshare -n`; sets BUILD, W, ...
# Variables after bench_begin: ROOT (the repository), BUILD (argument 1, default build/dev),
# LAUNCHER, PATCHTOOL, W (an emptied $BUILD/tmp/NAME). BENCH_KEEP=1 keeps W at the end.

bench_proxy_pid=

bench_begin() {
  local name=$1; shift
  if [ -z "${IN_NAMESPACE:-}" ]; then
    exec unshare -n env IN_NAMESPACE=1 bash "$0" "$@"
  fi
  ip link set lo up
  cd "$(dirname "$0")/.."
  ROOT=$(pwd)
  BUILD=$(realpath "${1:-build/dev}")
  LAUNCHER=$BUILD/app/launcher
  PATCHTOOL=$BUILD/tools/patchtool/patchtool
  W=$BUILD/tmp/$name
  rm -rf "$W"; mkdir -p "$W"
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -z "$bench_proxy_pid" ] || kill "$bench_proxy_pid" 2>/dev/null || true
  scripts/lib/nginx-serve stop "$W/nginx" >/dev/null 2>&1 || true
  tc qdisc del dev lo root 2>/dev/null || true
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$W"
}

# The line's rate on lo (tc tbf): bench_shape 100mbit; bench_shape off.
bench_shape() {
  tc qdisc del dev lo root 2>/dev/null || true
  [ "$1" = off ] || tc qdisc add dev lo root tbf rate "$1" burst 256kb latency 100ms
}

# bench/delay_proxy.py from PROXY_PORT to PORT with RTT_MS round trip, until the benchmark ends.
bench_delay_proxy() {
  local proxy_port=$1 port=$2 rtt_ms=$3
  python3 bench/delay_proxy.py "$proxy_port" "$port" --rtt-ms "$rtt_ms" --seconds 3600 > "$W/proxy.out" &
  bench_proxy_pid=$!
  for _ in $(seq 100); do grep -q ready "$W/proxy.out" 2>/dev/null && break; sleep 0.1; done
}

bench_load() { uptime | sed 's/.*load/load/'; }

# Starts the launcher in CLIENT against BASE in the background (PATCHER_* from the environment
# are passed on); sets bench_pid. The fallback resolvers point at a closed loopback port.
bench_launch() {
  local client=$1 base=$2
  # exec, so that the pid is the launcher's own and a kill ends it.
  (cd "$client" && PATCHER_PROJECT=${PATCHER_PROJECT:-velk} PATCHER_PATCH_BASE_URL=$base \
    PATCHER_DNS_SERVERS=127.0.0.1:9 QT_QPA_PLATFORM=offscreen exec "$LAUNCHER" >/dev/null 2>&1) &
  bench_pid=$!
}

# Waits (up to 10 min) until CLIENT's run has finished or aborted; then ends the launcher.
bench_wait_run() {
  local client=$1
  # Every 10 ms: the poll's own delay counts in the launcher's time, and a run of a second or
  # two is measured against curl to the tenth.
  for _ in $(seq 60000); do
    grep -q -e "Patch terminata!" -e $'\tCRITICAL\t' "$client/patch.log" 2>/dev/null && break
    sleep 0.01
  done
  kill "$bench_pid" 2>/dev/null || true; wait "$bench_pid" 2>/dev/null || true
}
