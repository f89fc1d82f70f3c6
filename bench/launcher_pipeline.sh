#!/usr/bin/env bash
# The launcher's work on an empty client folder, done with standard tools: fetch the patch
# list, then every listed file with its own curl, and bzip2 -d for each one that travels as
# ".bz" (executables, libraries, batch files and the pack extension, as the launcher does).
# The reference that bench_launcher times the launcher against.
#   launcher_pipeline.sh BASE_URL CLIENT_DIR [PACK_EXT]
set -euo pipefail
base=$1; dir=$2; pack=${3:-.rpk}
cd "$dir"

list=$(mktemp)
trap 'rm -f "$list"' EXIT
curl -fsS -o "$list" "${base}patchlist"

patch_url=$(awk -F'\t' '$1 == "PatchUrl" { sub(/\r$/, "", $2); print $2; exit }' "$list")
[ -n "$patch_url" ] || { echo "launcher_pipeline: no PatchUrl in the patch list" >&2; exit 1; }

while IFS=$'\t' read -r name _; do
  case $name in Version|NewPatchUrl|NewScriptUrl|PatchUrl|'') continue ;; esac
  # No percent-encoding here: names must already be URL-safe (the benchmark's are).
  if [[ ! $name =~ ^[A-Za-z0-9._/-]+$ ]]; then
    echo "launcher_pipeline: $name needs URL encoding; not supported" >&2
    exit 2
  fi
  base_name=${name##*/}
  ext=; [[ $base_name == ?*.* ]] && ext=.${base_name##*.}
  case $ext in
  .exe|.dll|.bat|"$pack")
    curl -fsS --create-dirs -o "$name.bz" "$patch_url$name.bz"
    bzip2 -d -f "$name.bz"  # removes the .bz, as the launcher does
    ;;
  *)
    curl -fsS --create-dirs -o "$name" "$patch_url$name"
    ;;
  esac
done < "$list"
