#!/usr/bin/env bash
# Latency and HTTP/2: a release of FILES small files from nginx over https (a loopback
# certificate, `http2` offered by ALPN) behind the delay proxy (RTT_MS round trip, TCP-level, so
# TLS passes through it untouched). Times curl fetching the files eight at a time over HTTP/1.1
# (`curl --http1.1 --parallel --parallel-max 8`), curl over HTTP/2 with 32 streams
# (`curl --http2 --parallel --parallel-max 32`), and the launcher installing the release into an
# empty client (its patch list included). Prints the three times and the launcher's over each
# (targets: at most 0.5 of the first, at most 1.1 of the second).
#   bench/http2.sh [BUILD_DIR]     (default build/dev; needs launcher and patchtool)
#   BENCH_FILES (300), BENCH_RTT_MS (100), BENCH_PORT (18600: nginx on it, the proxy on +1)
# Runs itself inside a private network namespace (unshare -n): only loopback exists there.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin http2 "$@"
FILES=${BENCH_FILES:-300}
RTT=${BENCH_RTT_MS:-100}
PORT=${BENCH_PORT:-18600}
PROXY=$((PORT + 1))
URL="https://127.0.0.1:$PROXY/"

mkdir -p "$W/client-src" "$W/tls"
for i in $(seq "$FILES"); do head -c $(( 2048 + (i * 97) % 14000 )) /dev/urandom > "$W/client-src/data$i.dat"; done
"$PATCHTOOL" publish "$W/client-src" "$W/www" --project velk --patch-url "$URL" >/dev/null 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$W/tls/key.pem" \
  -out "$W/tls/cert.pem" -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
NGINX_HTTP2=1 scripts/lib/nginx-serve start "$W/www" "$PORT" "$W/nginx" "$W/tls/cert.pem" "$W/tls/key.pem" >/dev/null
bench_delay_proxy "$PROXY" "$PORT" "$RTT"
now() { date +%s.%N; }

echo "bench: $FILES files, $(du -sb "$W/client-src" | cut -f1) bytes, https at ${RTT} ms round trip ($(bench_load))"

(cd "$W/client-src" && find . -type f | sed 's|^\./||' | sort) > "$W/names"
# Each reference is one curl process, as the launcher is one process: its TLS handshake counts.
fetch() {
  local out=$1; shift
  sed "s|.*|url = \"${URL}&\"\noutput = \"$W/$out/&\"|" "$W/names" > "$W/$out.cfg"
  local start; start=$(now)
  curl -s -S --fail --no-progress-meter --create-dirs --cacert "$W/tls/cert.pem" --parallel "$@" -K "$W/$out.cfg"
  echo "$(now) - $start" | bc
  [ "$(find "$W/$out" -type f | wc -l)" -eq "$FILES" ] || { echo "bench: curl missed files" >&2; exit 1; }
}
h1_s=$(fetch curl-h1 --http1.1 --parallel-max 8)
h2_s=$(fetch curl-h2 --http2 --parallel-max 32)

client=$W/client
mkdir -p "$client"; cp -r resources "$client/"
: > "$W/nginx/logs/access.log"
kill -USR1 "$(cat "$W/nginx/nginx.pid")"  # reopen the emptied access log
sleep 0.2
start=$(now)
PATCHER_CA_FILE=$W/tls/cert.pem bench_launch "$client" "$URL"
bench_wait_run "$client"
launcher_s=$(echo "$(now) - $start" | bc)
grep -q "Patch terminata!" "$client/patch.log" || { echo "bench: the launcher's run failed" >&2; exit 1; }
diff -r "$W/client-src" "$client" --exclude=resources --exclude='patch*.log' --exclude='*.cfg' \
  --exclude='*.lock' --exclude='*.runlck.patching' -q || { echo "bench: the client differs from the release" >&2; exit 1; }
h2_requests=$(grep -c ' "GET [^"]* HTTP/2.0" ' "$W/nginx/logs/access.log" || true)
connections=$(awk '{ print $NF }' "$W/nginx/logs/access.log" | sort -u | wc -l)

echo "bench: results ($(bench_load))"
printf '  curl --http1.1 --parallel --parallel-max 8: %.2f s\n' "$h1_s"
printf '  curl --http2 --parallel --parallel-max 32: %.2f s\n' "$h2_s"
printf '  launcher: %.2f s (%s of its requests over HTTP/2, on %s connections)\n' "$launcher_s" "$h2_requests" "$connections"
printf '  launcher / curl HTTP/1.1 x8: %.2f (target at most 0.5)\n' "$(echo "scale=4; $launcher_s / $h1_s" | bc)"
printf '  launcher / curl HTTP/2 x32: %.2f (target at most 1.1)\n' "$(echo "scale=4; $launcher_s / $h2_s" | bc)"
