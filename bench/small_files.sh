#!/usr/bin/env bash
# Many small files: the launcher installing a release of FILES files of 1 to 8 KiB (incompressible)
# into an empty client from nginx on loopback, against curl fetching the same files six at a time
# (`curl --parallel --parallel-max 6`) followed by `sync` of them, since the launcher's files end
# durable on the disk; and, stricter, the same fetch followed by one `sync -f` (syncfs) of the
# folder. Prints the three wall times and the launcher's over the first (target: at most 1.5).
#   bench/small_files.sh [BUILD_DIR]     (default build/dev; needs launcher and patchtool)
#   BENCH_FILES (20000), BENCH_PORT (18570), BENCH_LAUNCHER (another launcher binary to time)
# Runs itself inside a private network namespace (unshare -n): only loopback exists there.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin small_files "$@"
FILES=${BENCH_FILES:-20000}
PORT=${BENCH_PORT:-18570}
LAUNCHER=${BENCH_LAUNCHER:-$LAUNCHER}
URL="http://127.0.0.1:$PORT/"

# Spread over folders of 1,000, as a client's data is; sizes fixed by a seed, so runs compare.
python3 - "$W/client-src" "$FILES" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(11)
for i in range(count):
    folder = os.path.join(root, "data%02d" % (i // 1000))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 8192)))
PY
"$PATCHTOOL" publish "$W/client-src" "$W/www" --project velk --patch-url "$URL" >/dev/null 2>&1
scripts/lib/nginx-serve start "$W/www" "$PORT" "$W/nginx" >/dev/null
now() { date +%s.%N; }

echo "bench: $FILES files of 1-8 KiB, $(du -sb "$W/client-src" | cut -f1) bytes ($(bench_load))"

# The reference: every file through curl, six transfers at once, then each file synced.
(cd "$W/client-src" && find . -type f | sed 's|^\./||' | sort) > "$W/names"
sed "s|.*|url = \"${URL}&\"\noutput = \"$W/curl/&\"|" "$W/names" > "$W/curl.cfg"
start=$(now)
curl -s -S --fail --no-progress-meter --create-dirs --parallel --parallel-max 6 -K "$W/curl.cfg"
fetched=$(now)
(cd "$W/curl" && xargs -a "$W/names" -d '\n' sync)
curl_end=$(now)
[ "$(find "$W/curl" -type f | wc -l)" -eq "$FILES" ] || { echo "bench: curl missed files" >&2; exit 1; }
# A stricter reference: the same fetch into a fresh folder, then one `sync -f` (syncfs) for all.
sed "s|$W/curl/|$W/curl-fs/|" "$W/curl.cfg" > "$W/curl-fs.cfg"
start_fs=$(now)
curl -s -S --fail --no-progress-meter --create-dirs --parallel --parallel-max 6 -K "$W/curl-fs.cfg"
sync -f "$W/curl-fs"
curl_fs_end=$(now)

# The launcher on an empty client until "Patch terminata!".
client=$W/client
mkdir -p "$client"; cp -r resources "$client/"
start_l=$(now)
bench_launch "$client" "$URL"
bench_wait_run "$client"
launcher_end=$(now)
grep -q "Patch terminata!" "$client/patch.log" || { echo "bench: the launcher's run failed" >&2; exit 1; }
diff -r "$W/client-src" "$client" --exclude=resources --exclude='patch*.log' --exclude='*.cfg' \
  --exclude='*.lock' --exclude='*.runlck.patching' -q || { echo "bench: the client differs from the release" >&2; exit 1; }

curl_s=$(echo "$curl_end - $start" | bc)
launcher_s=$(echo "$launcher_end - $start_l" | bc)
echo "bench: results ($(bench_load))"
printf '  curl --parallel-max 6: %.2f s (fetch %.2f s, sync %.2f s)\n' "$curl_s" \
  "$(echo "$fetched - $start" | bc)" "$(echo "$curl_end - $fetched" | bc)"
printf '  curl --parallel-max 6, then one sync -f: %.2f s\n' "$(echo "$curl_fs_end - $start_fs" | bc)"
printf '  launcher: %.2f s (%s)\n' "$launcher_s" "$LAUNCHER"
printf '  ratio: %.2f (target at most 1.5)\n' "$(echo "scale=4; $launcher_s / $curl_s" | bc)"
