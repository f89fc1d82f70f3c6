#!/usr/bin/env bash
# The launcher updating a client whose 256 MiB pack changed by about 1 % (40 replaced 64 KiB
# regions, 10 insertions, 2 MiB appended), through a link limited to 100 Mbit/s: once by the
# delta, once by the full file (the same release without its index of deltas). Prints the bytes
# nginx sent and the wall time of each run, and publish's time for the deltas.
#   bench/launcher_delta.sh [BUILD_DIR]      (default build/dev; needs launcher and patchtool)
# Runs itself inside a private network namespace (unshare -n), where tbf on lo limits the rate.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin launcher_delta "$@"
MIB=${BENCH_MIB:-256}
RATE=${BENCH_RATE:-100mbit}
PORT=${BENCH_PORT:-18530}
bench_shape "$RATE"
mkdir -p "$W/v1/pack" "$W/v2/pack"

echo "bench: making a $MIB MiB pack and its changed version"
{ head -c $((MIB * 1024 * 1024 * 3 / 4 + 1024)) /dev/urandom | base64 -w 76 | head -c $((MIB * 1024 * 1024)) > "$W/v1/pack/root.kpk"; } || true
printf 'index 1\n' > "$W/v1/pack/root.kix"
printf 'hello\n' > "$W/v1/readme.txt"
# New content of the pack's own kind (base64 text of random bytes); BENCH_RAW=1 makes it raw
# random bytes, which no compressor shrinks.
BENCH_RAW=${BENCH_RAW:-} python3 - "$W/v1/pack/root.kpk" "$W/v2/pack/root.kpk" <<'PY'
import base64, os, random, sys
random.seed(7)
def fresh(n):
    if os.environ.get('BENCH_RAW'):
        return os.urandom(n)
    return base64.b64encode(os.urandom(n))[:n]
data = bytearray(open(sys.argv[1], 'rb').read())
n = len(data)
for i in range(40):  # replaced 64 KiB regions
    at = random.randrange(0, n - 65536)
    data[at:at + 65536] = fresh(65536)
for i in range(10):  # insertions
    at = random.randrange(0, len(data))
    data[at:at] = fresh(random.randrange(1024, 65536))
data += fresh(2 * 1024 * 1024)  # appended
open(sys.argv[2], 'wb').write(data)
PY
printf 'index 2\n' > "$W/v2/pack/root.kix"
cp "$W/v1/readme.txt" "$W/v2/"

URL="http://127.0.0.1:$PORT/"
echo "bench: publishing release 1 and release 2 (with deltas from release 1)"
"$PATCHTOOL" publish "$W/v1" "$W/www1" --project velk --patch-url "$URL" >/dev/null 2>&1
start=$(date +%s.%N)
"$PATCHTOOL" publish "$W/v2" "$W/www" --project velk --patch-url "$URL" --previous "$W/www1" 2>&1 | grep -E "deltas \(|published" | sed 's/^/  /'
echo "  publish of release 2 with deltas: $(echo "$(date +%s.%N) - $start" | bc) s wall"
"$PATCHTOOL" verify "$W/www" --project velk --previous "$W/www1" 2>&1 | grep -E "deltas listed|complete" | sed 's/^/  /'
echo "  delta: $(stat -c %s "$W/www/deltas/$(cut -f4 "$W/www/deltas/index")") bytes; full: $(stat -c %s "$W/www/pack/root.kpk.bz") bytes"

scripts/lib/nginx-serve start "$W/www" "$PORT" "$W/nginx"

# One launcher run on a copy of release 1: seconds until "Patch terminata!", bytes nginx sent.
run() {
  local label=$1 client=$W/client-$1
  rm -rf "$client"; mkdir -p "$client"
  cp -r "$W/v1/." "$client/"
  cp -r resources "$client/"
  : > "$W/nginx/logs/access.log"
  kill -USR1 "$(cat "$W/nginx/nginx.pid")"  # reopen the emptied access log
  sleep 0.2
  local t0 t1
  t0=$(date +%s.%N)
  bench_launch "$client" "$URL"
  bench_wait_run "$client"
  t1=$(date +%s.%N)
  sleep 0.2
  cmp -s "$client/pack/root.kpk" "$W/v2/pack/root.kpk" || { echo "bench: $label run left a wrong pack" >&2; exit 1; }
  local bytes
  bytes=$(awk '{ n += $10 } END { print n }' "$W/nginx/logs/access.log")
  echo "$label $(echo "$t1 - $t0" | bc) $bytes"
}

echo "bench: launcher runs through $RATE on lo"
read -r _ dt db < <(run delta)
mv "$W/www/deltas/index" "$W/www/deltas/index.off"
read -r _ ft fb < <(run full)
printf '  %-6s %12s bytes %8.2f s\n' delta "$db" "$dt" full "$fb" "$ft"
echo "  delta/full: bytes $(echo "scale=4; 100 * $db / $fb" | bc) % (target <= 2 %), time $(echo "scale=4; 100 * $dt / $ft" | bc) % (target <= 20 %)"
echo "  load: $(uptime)"
