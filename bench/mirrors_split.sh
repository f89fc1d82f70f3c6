#!/usr/bin/env bash
# Two healthy servers that share the load: nginx twice on loopback, each limited to half the line
# (tc htb on lo, one class per server's port, so each address has its own limit), serving one
# release of MIB MiB in FILES incompressible files. The launcher fetches it once from one server
# alone, then from both (the second as a mirror). Prints both times and their ratio (target: at
# most 0.6) and how the files split between the servers (nginx's logs).
#   bench/mirrors_split.sh [BUILD_DIR]     (default build/dev; needs launcher and patchtool)
#   BENCH_MIB (256), BENCH_FILES (64), BENCH_HALF (50mbit), BENCH_PORT (18580: 18580 and 18581)
# Runs itself inside a private network namespace (unshare -n): only loopback exists there.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin mirrors_split "$@"
MIB=${BENCH_MIB:-256}
FILES=${BENCH_FILES:-64}
HALF=${BENCH_HALF:-50mbit}
PORT=${BENCH_PORT:-18580}
trap 'scripts/lib/nginx-serve stop "$W/nginx2" >/dev/null 2>&1 || true; bench_cleanup' EXIT

mkdir -p "$W/client-src"
for i in $(seq "$FILES"); do head -c $(( MIB * 1024 * 1024 / FILES )) /dev/urandom > "$W/client-src/data$i.dat"; done
"$PATCHTOOL" publish "$W/client-src" "$W/www" --project velk --patch-url "http://127.0.0.1:$PORT/" >/dev/null 2>&1
scripts/lib/nginx-serve start "$W/www" "$PORT" "$W/nginx" >/dev/null
scripts/lib/nginx-serve start "$W/www" $(( PORT + 1 )) "$W/nginx2" >/dev/null

# What each server sends leaves from its port: one class of HALF each, the rest of lo unshaped.
tc qdisc del dev lo root 2>/dev/null || true
tc qdisc add dev lo root handle 1: htb default 30
tc class add dev lo parent 1: classid 1:30 htb rate 10gbit quantum 200000
for k in 0 1; do
  tc class add dev lo parent 1: classid 1:$(( k + 1 )) htb rate "$HALF" ceil "$HALF" burst 256k quantum 65536
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport $(( PORT + k )) 0xffff flowid 1:$(( k + 1 ))
done

run() {
  local client=$W/client-$1
  rm -rf "$client"; mkdir -p "$client"; cp -r resources "$client/"
  : > "$W/nginx/logs/access.log"; : > "$W/nginx2/logs/access.log"
  kill -USR1 "$(cat "$W/nginx/nginx.pid")" "$(cat "$W/nginx2/nginx.pid")"
  sleep 0.2
  local start end
  start=$(date +%s.%N)
  bench_launch "$client" "http://127.0.0.1:$PORT/"
  bench_wait_run "$client"
  end=$(date +%s.%N)
  grep -q "Patch terminata!" "$client/patch.log" || { echo "bench: the $1 run did not complete" >&2; return 1; }
  echo "$end - $start" | bc
}
served() { grep -c ' "GET /data' "$1" || true; }

echo "bench: $MIB MiB in $FILES files, each server limited to $HALF ($(bench_load))"
alone=$(run alone)
both=$(PATCHER_MIRROR_URLS="http://127.0.0.1:$(( PORT + 1 ))/" run both)
echo "bench: results ($(bench_load))"
printf '  one server alone:   %6.2f s\n' "$alone"
printf '  both servers:       %6.2f s  (%.2fx; target <= 0.6x)\n' "$both" "$(echo "$both / $alone" | bc -l)"
printf '  files from each:    %s and %s\n' "$(served "$W/nginx/logs/access.log")" "$(served "$W/nginx2/logs/access.log")"
