#!/bin/sh
# Runs the cross-compiled platform checks under Wine, in a private prefix and without a display.
# Exit 77 (skipped) when Wine cannot start on this machine.
# Usage: run_under_wine.sh WINE WINESERVER PREFIX EXE
wine=$1 server=$2 prefix=$3 exe=$4
# No Mono or Gecko install prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)  # Wine takes only an absolute prefix
export WINEPREFIX="$prefix" WINEDEBUG=-all
out="$prefix.out"

# Output goes through a file: a helper left running must not hold CTest's pipe open.
start=$(date +%s)
if ! "$wine" cmd /c exit 0 >"$out" 2>&1; then
    echo "SKIP: Wine cannot start here ($wine, prefix $prefix):"
    cat "$out"
    "$server" -k 2>/dev/null
    exit 77
fi
echo "Wine prefix ready in $(($(date +%s) - start)) s"

"$wine" "$exe" >"$out" 2>&1
rc=$?
"$server" -k 2>/dev/null
"$server" -w 2>/dev/null
tr -d '\r' <"$out"
echo "exit status $rc"
exit $rc
