#!/usr/bin/env bash
# The player's download limit on a shaped line: the launcher, with SPEED_LIMIT set in its settings
# file, fetching a release of incompressible files through RATE (100 Mbit/s, tc tbf on lo). What
# the launcher received (its client folder, temporaries included) is sampled after a settling
# second and again SECONDS later; the rate between them against the limit (target: within 5 %).
# With no limit set, the same line's rate, for comparison. Then a change of the limit mid-run,
# from LIMIT to CHANGE_TO through the window's own control (bench_speed_change: the window and
# worker in-process; built in a benchmark build, PATCHER_BUILD_BENCH=ON): how long until the rate
# over the trailing second is within 5 % of the new limit (target: within 2 s).
#   bench/speed_limit.sh [BUILD_DIR]     (default build/dev; needs launcher and patchtool)
#   BENCH_LIMIT_KB (2048), BENCH_SECONDS (30), BENCH_RATE (100mbit), BENCH_PORT (18560),
#   BENCH_CHANGE_TO_KB (5120, one of the control's rates), BENCH_CHANGE_BIN (build/bench's
#   bench_speed_change; skipped when missing), BENCH_CHANGE_ONLY=1 (only the change)
# Runs itself inside a private network namespace (unshare -n): only loopback exists there.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin speed_limit "$@"
LIMIT_KB=${BENCH_LIMIT_KB:-2048}
SECONDS_MEASURED=${BENCH_SECONDS:-30}
RATE=${BENCH_RATE:-100mbit}
PORT=${BENCH_PORT:-18560}
mkdir -p "$W/client-src"

# Enough that no run finishes inside the measurement: 2.5 x what the line carries in it, at most 1 GiB.
need_mib=$(( LIMIT_KB * SECONDS_MEASURED * 5 / 2 / 1024 + 16 ))
[ "$need_mib" -le 1024 ] || need_mib=1024
files=24
for i in $(seq "$files"); do head -c "$(( need_mib * 1024 * 1024 / files ))" /dev/urandom > "$W/client-src/data$i.dat"; done
"$PATCHTOOL" publish "$W/client-src" "$W/www" --project velk --patch-url "http://127.0.0.1:$PORT/" >/dev/null 2>&1
scripts/lib/nginx-serve start "$W/www" "$PORT" "$W/nginx" >/dev/null
bench_shape "$RATE"

# Bytes the launcher holds in its client folder: installed files and temporaries alike.
held() { du -sb --exclude=resources "$1" | cut -f1; }

# Prints the rate in bytes per second over $2 seconds, for SPEED_LIMIT=$1 (KB/s).
measure() {
  local limit=$1 seconds=$2 client=$W/client-$1
  rm -rf "$client"; mkdir -p "$client"; cp -r resources "$client/"
  printf 'SPEED_LIMIT\t%s\r\n' "$limit" > "$client/drovan.cfg"
  bench_launch "$client" "http://127.0.0.1:$PORT/"
  local pid=$bench_pid
  for _ in $(seq 200); do [ "$(held "$client")" -gt 1048576 ] && break; sleep 0.05; done
  sleep 1
  local b0 t0 b1 t1
  b0=$(held "$client"); t0=$(date +%s.%N)
  sleep "$seconds"
  b1=$(held "$client"); t1=$(date +%s.%N)
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  grep -q "Patch terminata!" "$client/patch.log" && echo "bench: the run finished inside the measurement" >&2
  echo "scale=0; ($b1 - $b0) / ($t1 - $t0)" | bc
}

echo "bench: $need_mib MiB in $files files through $RATE on lo ($(bench_load))"
if [ -z "${BENCH_CHANGE_ONLY:-}" ]; then
  limited=$(measure "$LIMIT_KB" "$SECONDS_MEASURED")
  # The open line would finish the release within the measurement: a few seconds tell its rate.
  open=$(measure 0 5)
  want=$((LIMIT_KB * 1024))
  echo "bench: results ($(bench_load))"
  printf '  limit %s KB/s: %s B/s over %s s, %s x the limit (target 0.95 to 1.05)\n' "$LIMIT_KB" "$limited" \
    "$SECONDS_MEASURED" "$(echo "scale=3; $limited / $want" | bc)"
  printf '  no limit: %s B/s over 5 s (the line: %s)\n' "$open" "$RATE"
fi

CHANGE_TO_KB=${BENCH_CHANGE_TO_KB:-5120}
CHANGE_BIN=${BENCH_CHANGE_BIN:-$ROOT/build/bench/bench/bench_speed_change}
if [ -x "$CHANGE_BIN" ]; then
  client=$W/client-change
  rm -rf "$client"; mkdir -p "$client"; cp -r resources "$client/"
  printf 'SPEED_LIMIT\t%s\r\n' "$LIMIT_KB" > "$client/drovan.cfg"
  echo "bench: the limit changed from $LIMIT_KB to $CHANGE_TO_KB KB/s after 8 s ($(bench_load))"
  (cd "$client" && PATCHER_PROJECT=velk PATCHER_PATCH_BASE_URL="http://127.0.0.1:$PORT/" \
    "$CHANGE_BIN" --to "$CHANGE_TO_KB" --before 8 --after 8 2>"$W/samples") | sed 's/^/  /'
  [ -z "${BENCH_SAMPLES:-}" ] || cp "$W/samples" "$BENCH_SAMPLES"
  echo "bench: ($(bench_load))"
else
  echo "bench: no $CHANGE_BIN: the change of the limit mid-run was not measured"
fi
