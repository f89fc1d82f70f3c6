#!/usr/bin/env bash
# Mirrors with faults: three loopback servers, each behind its own delay proxy (RTT_MS round
# trip): the primary (healthy), a mirror answering 404 for a third of the client files, and a
# mirror that stalls (headers and one byte, then nothing) after its first few files. A release of
# FILES small files is fetched once from the healthy server alone, then from all three. Reports
# both times and their ratio, and from the second run's log the counted tries (none expected),
# the moves to another server and the dropped sources.
#   bench/mirrors.sh [BUILD_DIR]     (default build/dev; needs launcher and patchtool)
#   BENCH_FILES (300), BENCH_RTT_MS (40), BENCH_STALL_AFTER (5), BENCH_PORT (18590: 18590-18595)
# Runs itself inside a private network namespace (unshare -n): only loopback exists there.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin mirrors "$@"
FILES=${BENCH_FILES:-300}
RTT=${BENCH_RTT_MS:-40}
STALL_AFTER=${BENCH_STALL_AFTER:-5}
PORT=${BENCH_PORT:-18590}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; bench_cleanup' EXIT

mkdir -p "$W/client-src"
for i in $(seq "$FILES"); do head -c $(( 16 * 1024 + i )) /dev/urandom > "$W/client-src/data$i.dat"; done
"$PATCHTOOL" publish "$W/client-src" "$W/www" --project velk --patch-url "http://127.0.0.1:$PORT/" >/dev/null 2>&1

# One server per mode on PORT+3+k, its delay proxy on PORT+k.
serve() {
  local mode=$1 port=$2
  python3 - "$W/www" "$port" "$mode" "$STALL_AFTER" <<'PY' &
import http.server, sys, threading, time
root, port, mode, after = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
served, lock = [0], threading.Lock()
class Server(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        name = self.path.lstrip("/")
        if name.startswith("data"):
            number = int(name[4:].split(".")[0])
            if mode == "missing" and number % 3 == 0:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mode == "stalling":
                with lock:
                    served[0] += 1
                    stall = served[0] > after
                if stall:
                    self.send_response(200)
                    self.send_header("Content-Length", "100000")
                    self.end_headers()
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(3600)
                    return
        super().do_GET()
class Threading(http.server.ThreadingHTTPServer):
    daemon_threads = True
Threading(("127.0.0.1", port), Server).serve_forever()
PY
  pids+=($!)
}
k=0
for mode in healthy missing stalling; do
  serve "$mode" $(( PORT + 3 + k ))
  python3 bench/delay_proxy.py $(( PORT + k )) $(( PORT + 3 + k )) --rtt-ms "$RTT" --seconds 3600 > "$W/proxy$k.out" &
  pids+=($!)
  k=$(( k + 1 ))
done
for k in 0 1 2; do
  for _ in $(seq 100); do grep -q ready "$W/proxy$k.out" 2>/dev/null && break; sleep 0.1; done
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$(( PORT + 3 + k ))) 2>/dev/null && break; sleep 0.05; done
done

# Fetches the whole release into a new client folder; prints the seconds it took.
run() {
  local client=$W/client-$1
  rm -rf "$client"; mkdir -p "$client"; cp -r resources "$client/"
  local start end
  start=$(date +%s.%N)
  bench_launch "$client" "http://127.0.0.1:$PORT/"
  bench_wait_run "$client"
  end=$(date +%s.%N)
  grep -q "Patch terminata!" "$client/patch.log" || { echo "bench: the $1 run did not complete" >&2; return 1; }
  echo "$end - $start" | bc
}

echo "bench: $FILES files, ${RTT} ms round trip to each server ($(bench_load))"
alone=$(run alone)
mirrors=$(PATCHER_MIRROR_URLS="http://127.0.0.1:$(( PORT + 1 ))/ http://127.0.0.1:$(( PORT + 2 ))/" run mirrors)
log=$W/client-mirrors/patch.log
echo "bench: results ($(bench_load))"
printf '  healthy server alone:           %6.2f s\n' "$alone"
printf '  with the two faulty mirrors:    %6.2f s  (%.2fx; target <= 1.2x)\n' "$mirrors" \
  "$(echo "$mirrors / $alone" | bc -l)"
printf '  counted tries (tentativo lines): %d\n' "$(grep -c 'tentativo' "$log" || true)"
printf '  moves to another server:         %d\n' "$(grep -c 'trying another server, no try counted' "$log" || true)"
grep 'is no longer used in this run' "$log" | cut -f4 | sed 's/^/  dropped: /'
