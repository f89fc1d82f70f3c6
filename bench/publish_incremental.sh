#!/usr/bin/env bash
# A patch day's publish against a first one: a client of about 1 GiB (packs of base64 text, the
# kind the project ships, with their indexes; libraries; plain data files), published whole into
# an empty folder, then again over that release after about 1 % of its files changed (a pack
# with a few regions rewritten and its index, a library, a data file). Prints the wall and
# processor time of both and their ratio; the target is under 10 %.
#   bench/publish_incremental.sh [BUILD_DIR]      (default build/dev; needs patchtool)
# BENCH_MIB sets the client's size (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/dev}")
MIB=${BENCH_MIB:-1024}
PATCHTOOL=$BUILD/tools/patchtool/patchtool
W=$BUILD/tmp/publish_incremental
rm -rf "$W"; mkdir -p "$W/client/pack" "$W/client/bin" "$W/client/data"
trap '[ -n "${BENCH_KEEP:-}" ] || rm -rf "$W"' EXIT

# 100 packs take 78 % of the size, 20 libraries 8 %, 50 data files 14 %.
PACK=$((MIB * 1024 * 1024 * 78 / 100 / 100))
DLL=$((MIB * 1024 * 1024 * 8 / 100 / 20))
DATA=$((MIB * 1024 * 1024 * 14 / 100 / 50))
echo "bench: making a $MIB MiB client of 270 files"
python3 - "$W/client" "$PACK" "$DLL" "$DATA" <<'PY'
import base64, os, sys
root, pack, dll, data = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def text(n):
    return base64.b64encode(os.urandom(n * 3 // 4 + 3))[:n]
for i in range(100):
    open(f"{root}/pack/p{i:03}.kpk", "wb").write(text(pack))
    open(f"{root}/pack/p{i:03}.kix", "wb").write(b"index %d\n" % i)
for i in range(20):
    # Libraries: half code-like repetition, half random.
    open(f"{root}/bin/lib{i:02}.dll", "wb").write((b"\x55\x8b\xec\x83" * (dll // 8))[: dll // 2] + os.urandom(dll - dll // 2))
for i in range(50):
    open(f"{root}/data/d{i:02}.dat", "wb").write(text(data))
PY

run() {  # label, then the command; prints wall and processor seconds
  local label=$1; shift
  local out
  out=$( { TIMEFORMAT='%R %U %S'; time "$@" >"$W/$label.log" 2>&1; } 2>&1 )
  read -r wall user sys <<<"$out"
  cpu=$(echo "$user + $sys" | bc)
  echo "$label $wall $cpu"
}
URL=http://127.0.0.1:1/
read -r _ fullWall fullCpu < <(run full "$PATCHTOOL" publish "$W/client" "$W/www" --project velk --patch-url "$URL")
echo "  full publish:        ${fullWall} s wall, ${fullCpu} s processor"

# About 1 % of the files: one pack (a few 64 KiB regions rewritten) and its index, a library, a data file.
python3 - "$W/client" <<'PY'
import base64, os, random, sys
root = sys.argv[1]
random.seed(3)
p = f"{root}/pack/p042.kpk"
data = bytearray(open(p, "rb").read())
for _ in range(8):
    at = random.randrange(0, len(data) - 65536)
    data[at:at + 65536] = base64.b64encode(os.urandom(49152))
open(p, "wb").write(data)
open(f"{root}/pack/p042.kix", "wb").write(b"index 42, release 2\n")
with open(f"{root}/bin/lib07.dll", "r+b") as f:
    f.seek(1000); f.write(os.urandom(4096))
with open(f"{root}/data/d13.dat", "ab") as f:
    f.write(b"appended in release 2\n")
PY
read -r _ dryWall dryCpu < <(run dry "$PATCHTOOL" publish "$W/client" "$W/www" --project velk --patch-url "$URL" --dry-run)
read -r _ incWall incCpu < <(run incremental "$PATCHTOOL" publish "$W/client" "$W/www" --project velk --patch-url "$URL")
grep -E "^changes|^deltas" "$W/incremental.log" | sed 's/^/  /'
echo "  dry run:             ${dryWall} s wall, ${dryCpu} s processor"
echo "  incremental publish: ${incWall} s wall, ${incCpu} s processor (deltas from the replaced release included)"
echo "  incremental / full:  $(echo "scale=1; 100 * $incWall / $fullWall" | bc) % wall, $(echo "scale=1; 100 * $incCpu / $fullCpu" | bc) % processor (target: under 10 %)"
"$PATCHTOOL" verify "$W/www" --quiet && echo "  the republished release verifies"
