#!/usr/bin/env bash
# Patch day: the launcher updating a client of about a thousand files, every one changed a little
# (bench/make_release.py), from release 1 to release 2, side by side in one run:
#   bytes  nginx sent for the delta update, against patch list + index + the sum of the deltas
#          (target <= 1.1 x); and how many files came whole;
#   rate   at RATE (100 Mbit/s, tc tbf on lo): the delta update against the full update, the
#          same release without its index of deltas (target <= 1/4 of the time);
#   rtt    at RTT_MS (40 ms, bench/delay_proxy.py): the delta update against
#          `curl --parallel --parallel-max 6` fetching the same list, index and deltas, then
#          `zstd -d --patch-from` on each, every core at once (target <= 1.3 x).
#   bench/patch_day.sh [BUILD_DIR]      (default build/dev; needs launcher and patchtool)
#   BENCH_FILES, BENCH_PACKS, BENCH_PACK_MIB size the release; BENCH_KEEP=1 keeps the folders.
# Runs itself inside a private network namespace (unshare -n): only loopback exists there.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin patch_day "$@"
RATE=${BENCH_RATE:-100mbit}
RTT_MS=${BENCH_RTT_MS:-40}
PORT=${BENCH_PORT:-18540}
PROXY_PORT=$((PORT + 1))

echo "bench: load before: $(uptime)"
python3 bench/make_release.py "$W" --files "${BENCH_FILES:-1000}" --packs "${BENCH_PACKS:-3}" \
  --pack-mib "${BENCH_PACK_MIB:-12}" | sed 's/^/  /'

URL="http://127.0.0.1:$PORT/"
PROXY_URL="http://127.0.0.1:$PROXY_PORT/"
echo "bench: publishing release 1, then release 2 with deltas from release 1"
"$PATCHTOOL" publish "$W/v1" "$W/www1" --project velk --patch-url "$URL" >/dev/null 2>&1
"$PATCHTOOL" publish "$W/v2" "$W/www" --project velk --patch-url "$URL" --previous "$W/www1" 2>&1 |
  grep -E "deltas|published" | sed 's/^/  /'
files=$(find "$W/v2" -type f | wc -l)
deltas=$(wc -l < "$W/www/deltas/index")
delta_bytes=$(cut -f4 "$W/www/deltas/index" | (cd "$W/www/deltas" && xargs stat -c %s) | awk '{ n += $1 } END { print n }')
list_bytes=$(stat -c %s "$W/www/patchlist")
index_bytes=$(stat -c %s "$W/www/deltas/index")
full_bytes=$(find "$W/www" -path "$W/www/deltas" -prune -o -type f ! -name patchlist -printf '%s\n' | awk '{ n += $1 } END { print n }')
echo "  $files files, $deltas deltas of $delta_bytes bytes; list $list_bytes, index $index_bytes; whole files $full_bytes bytes"

scripts/lib/nginx-serve start "$W/www" "$PORT" "$W/nginx"

# One launcher run on a copy of release 1 against BASE: prints seconds until "Patch terminata!",
# the bytes nginx sent, and the requests for whole files (outside deltas/, the list aside).
run() {
  local label=$1 base=$2 client=$W/client-$1
  rm -rf "$client"; mkdir -p "$client"
  cp -r "$W/v1/." "$client/"
  cp -r resources "$client/"
  : > "$W/nginx/logs/access.log"
  kill -USR1 "$(cat "$W/nginx/nginx.pid")"  # reopen the emptied access log
  sleep 0.3
  local t0 t1
  t0=$(date +%s.%N)
  bench_launch "$client" "$base"
  bench_wait_run "$client"
  t1=$(date +%s.%N)
  sleep 0.3
  if diff -rq "$W/v2" "$client" | grep -v "^Only in $client" >&2; then
    echo "bench: the $label run left a client that is not release 2 (see $client/patch.log)" >&2
    exit 1
  fi
  local bytes whole
  bytes=$(awk '{ n += $10 } END { print n + 0 }' "$W/nginx/logs/access.log")
  whole=$(awk '$7 !~ /^\/deltas\// && $7 != "/patchlist" { n++ } END { print n + 0 }' "$W/nginx/logs/access.log")
  echo "$label $(echo "$t1 - $t0" | bc) $bytes $whole"
}

echo "bench: launcher runs through $RATE on lo ($(bench_load))"
bench_shape "$RATE"
read -r _ dt db dw < <(run delta "$URL")
echo "  delta: $dt s, $db bytes, $dw whole files"
mv "$W/www/deltas/index" "$W/www/deltas/index.off"
read -r _ ft fb fw < <(run full "$URL")
echo "  full: $ft s, $fb bytes, $fw whole files"
mv "$W/www/deltas/index.off" "$W/www/deltas/index"
bench_shape off

echo "bench: at $RTT_MS ms round trip through delay_proxy.py ($(bench_load))"
bench_delay_proxy "$PROXY_PORT" "$PORT" "$RTT_MS"
sed -i -E "s|^(PatchUrl\t)$URL|\1$PROXY_URL|" "$W/www/patchlist"
read -r _ rt rb rw < <(run rtt "$PROXY_URL")
echo "  delta: $rt s, $rb bytes, $rw whole files"

# The reference: the same list, index and deltas with one curl, six transfers at once on reused
# connections, then every delta applied with zstd against the old file, every core at once.
ref=$W/reference; rm -rf "$ref"; mkdir -p "$ref/out"
config=$W/curl.config
{
  printf 'url = "%spatchlist"\noutput = "%s/patchlist"\n' "$PROXY_URL" "$ref"
  printf 'url = "%sdeltas/index"\noutput = "%s/index"\n' "$PROXY_URL" "$ref"
  cut -f4 "$W/www/deltas/index" | while read -r f; do
    printf 'url = "%sdeltas/%s"\noutput = "%s/d/%s"\n' "$PROXY_URL" "$f" "$ref" "$f"
  done
} > "$config"
c0=$(date +%s.%N)
curl -fsS --no-progress-meter --create-dirs --parallel --parallel-max 6 -K "$config"
c1=$(date +%s.%N)
# The release's names hold no white space (make_release.py), so plain words carry them.
cut -f1,4 "$ref/index" | awk -F'\t' -v v1="$W/v1" -v r="$ref" '{ printf "%s/%s %s/d/%s %s/out/%d\n", v1, $1, r, $2, r, NR }' |
  xargs -n 3 -P "$(nproc)" sh -c 'zstd -q -f -d --long=31 --patch-from="$0" "$1" -o "$2"'
c2=$(date +%s.%N)
ct=$(echo "$c1 - $c0" | bc); zt=$(echo "$c2 - $c1" | bc); reft=$(echo "$c2 - $c0" | bc)

echo "bench: results ($(bench_load))"
printf '  %-22s %12s bytes %8.2f s  %4s whole files\n' \
  "delta, $RATE" "$db" "$dt" "$dw" "full, $RATE" "$fb" "$ft" "$fw" "delta, $RTT_MS ms" "$rb" "$rt" "$rw"
printf '  %-22s %12s       %8.2f s  (curl %.2f s + zstd %.2f s)\n' "curl + zstd, $RTT_MS ms" "" "$reft" "$ct" "$zt"
expected=$((list_bytes + index_bytes + delta_bytes))
echo "  bytes: $db sent, list + index + deltas $expected: $(echo "scale=3; $db / $expected" | bc) x (target <= 1.1)"
echo "  time at $RATE: delta/full $(echo "scale=3; $dt / $ft" | bc) (target <= 0.25)"
echo "  time at $RTT_MS ms: launcher/reference $(echo "scale=3; $rt / $reft" | bc) (target <= 1.3)"
echo "  load: $(uptime)"
