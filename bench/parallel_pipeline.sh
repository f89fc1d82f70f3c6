#!/usr/bin/env bash
# The launcher's work on an empty client folder, done with standard tools of the same
# strength as its pipeline: fetch the patch list, then every listed file with one curl
# running up to PARALLEL transfers at once on reused connections, then unpack each ".bz"
# (executables, libraries, batch files and the pack extension) with DECODER.
# The reference that bench_launcher times the launcher against; it ends with its files fsync'ed.
#   parallel_pipeline.sh BASE_URL CLIENT_DIR [PACK_EXT] [DECODER]
# DECODER: "lbzip2" (every core, the default) or "bzip2" (one core per file).
set -euo pipefail
base=$1; dir=$2; pack=${3:-.rpk}; decoder=${4:-lbzip2}
parallel=${PARALLEL:-6}
cd "$dir"

list=$(mktemp); config=$(mktemp)
trap 'rm -f "$list" "$config"' EXIT
curl -fsS -o "$list" "${base}patchlist"

patch_url=$(awk -F'\t' '$1 == "PatchUrl" { sub(/\r$/, "", $2); print $2; exit }' "$list")
[ -n "$patch_url" ] || { echo "parallel_pipeline: no PatchUrl in the patch list" >&2; exit 1; }

packed=()
while IFS=$'\t' read -r name _; do
  case $name in Version|NewPatchUrl|NewScriptUrl|PatchUrl|'') continue ;; esac
  if [[ ! $name =~ ^[A-Za-z0-9._/-]+$ ]]; then
    echo "parallel_pipeline: $name needs URL encoding; not supported" >&2
    exit 2
  fi
  base_name=${name##*/}
  ext=; [[ $base_name == ?*.* ]] && ext=.${base_name##*.}
  case $ext in
  .exe|.dll|.bat|"$pack") name=$name.bz; packed+=("$name") ;;
  esac
  printf 'url = "%s%s"\noutput = "%s"\n' "$patch_url" "$name" "$name" >> "$config"
done < "$list"

curl -fsS --no-progress-meter --create-dirs --parallel --parallel-max "$parallel" -K "$config"
if [ ${#packed[@]} -gt 0 ]; then
  case $decoder in
  lbzip2) printf '%s\0' "${packed[@]}" | xargs -0 lbzip2 -d -f -n "$(nproc)" ;;
  bzip2) printf '%s\0' "${packed[@]}" | xargs -0 -n 64 -P "$(nproc)" bzip2 -d -f ;;
  *) echo "parallel_pipeline: unknown decoder $decoder" >&2; exit 2 ;;
  esac
fi
# Ends as the launcher's run does: every file it wrote on the disk (fsync of each).
find . -type f -newer "$list" -print0 | xargs -0 -r sync --
