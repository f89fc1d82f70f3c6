#!/usr/bin/env bash
# A busy server: every client file is answered 503 with "Retry-After: AFTER" to its first TRIES
# requests, then served. The launcher's run must complete, and no file's tries may come closer
# than the back-off allows: after the k-th failed try at least the larger of a quarter under
# 1, 2, 4 s and Retry-After. The server records when each request arrived; the gaps are checked
# from there (lower bounds), with the run's time beside them.
#   bench/busy_server.sh [BUILD_DIR]     (default build/dev; needs launcher and patchtool)
#   BENCH_FILES (100), BENCH_TRIES (3), BENCH_AFTER (2), BENCH_PORT (18570)
# Runs itself inside a private network namespace (unshare -n): only loopback exists there.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
bench_begin busy_server "$@"
FILES=${BENCH_FILES:-100}
TRIES=${BENCH_TRIES:-3}
AFTER=${BENCH_AFTER:-2}
PORT=${BENCH_PORT:-18570}
mkdir -p "$W/client-src" "$W/client"
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null || true; bench_cleanup' EXIT

for i in $(seq "$FILES"); do head -c $(( 64 * 1024 + i )) /dev/urandom > "$W/client-src/data$i.dat"; done
"$PATCHTOOL" publish "$W/client-src" "$W/www" --project velk --patch-url "http://127.0.0.1:$PORT/" >/dev/null 2>&1

# The busy server: client files ("data...") get 503 to their first TRIES requests; the list and
# everything else is served at once. Each request's arrival goes to arrivals.tsv.
python3 - "$W/www" "$PORT" "$TRIES" "$AFTER" "$W/arrivals.tsv" <<'PY' &
import http.server, os, sys, threading, time
root, port, tries, after, log = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
seen, lock, out = {}, threading.Lock(), open(log, "w", buffering=1)
class Busy(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        name = self.path.lstrip("/")
        with lock:
            n = seen[name] = seen.get(name, 0) + 1
            out.write("%s\t%d\t%.3f\n" % (name, n, time.monotonic()))
        if name.startswith("data") and n <= tries:
            self.send_response(503)
            self.send_header("Retry-After", after)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", port), Busy).serve_forever()
PY
server=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break; sleep 0.05; done

cp -r resources "$W/client/"
echo "bench: $FILES files, 503 with Retry-After: $AFTER to the first $TRIES tries of each ($(bench_load))"
start=$(date +%s.%N)
bench_launch "$W/client" "http://127.0.0.1:$PORT/"
# While the head is retried nothing later starts, so a run here takes minutes: wait up to 40.
for _ in $(seq 48000); do
  grep -q -e "Patch terminata!" -e $'\tCRITICAL\t' "$W/client/patch.log" 2>/dev/null && break
  sleep 0.05
done
kill "$bench_pid" 2>/dev/null || true; wait "$bench_pid" 2>/dev/null || true
end=$(date +%s.%N)
completed=no
grep -q "Patch terminata!" "$W/client/patch.log" && completed=yes

echo "bench: results ($(bench_load))"
printf '  run completed: %s, in %.1f s\n' "$completed" "$(echo "$end - $start" | bc)"
python3 - "$W/arrivals.tsv" "$TRIES" "$AFTER" "$FILES" <<'PY'
import sys
log, tries, after, files = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
at = {}
for line in open(log):
    name, n, t = line.split("\t")
    if name.startswith("data"):
        at.setdefault(name, []).append(float(t))
closest, short, served = [None] * tries, 0, 0
for name, times in at.items():
    served += len(times) == tries + 1
    for k in range(1, len(times)):
        gap = times[k] - times[k - 1]
        # After the k-th failed try: a quarter under 1, 2, 4 s, or Retry-After when longer.
        allowed = max(0.75 * (1 << min(k - 1, 3)), after)
        short += gap < allowed - 0.005
        if k <= tries and (closest[k - 1] is None or gap < closest[k - 1]):
            closest[k - 1] = gap
print("  files asked %d times each (the busy tries and one more): %d of %d" % (tries + 1, served, files))
for k, gap in enumerate(closest, 1):
    allowed = max(0.75 * (1 << min(k - 1, 3)), after)
    print("  closest gap after failed try %d: %s s (allowed from %.2f s)" %
          (k, "-" if gap is None else "%.3f" % gap, allowed))
print("  gaps closer than allowed: %d (target 0)" % short)
PY
