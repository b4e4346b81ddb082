#!/usr/bin/env bash
# Instructions per round of the whole runner's polling loop (transport,
# driver, plug-in, the runner's own reporting) against korvane-meter-sim
# over a pseudo-terminal, beside the plain libmodbus client's, counted by
# callgrind. The first round (the plug-in's first document) is taken out:
# each figure is (count of R2 rounds - count of R1 rounds) / (R2 - R1).
#
#   bench/runner_instructions.sh [BUILD_DIR] [R1] [R2]
#
# Rounds follow each other back to back (--interval 0), so a device's
# document is rebuilt once a second of the run, as the plug-in does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
r1=${2:-20}
r2=${3:-120}
[ -d "$build" ] || cmake --preset default >/dev/null
cmake --build "$build" --target korvane-host korvane-meter-sim korvane_plain_client korvane \
  -j "$(nproc)" >/dev/null
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/bootstrap)"; exit 1; }

tmp=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; rm -rf "$tmp"' EXIT
"$build/korvane-meter-sim" --pty "$tmp/meter" --baud 115200 >/dev/null 2>&1 &
sim=$!
for _ in $(seq 100); do [ -e "$tmp/meter" ] && break; sleep 0.05; done

# Instructions of a run; TOGGLE limits the count to one function's calls.
count() {
  local toggle=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" ${toggle:+--toggle-collect="$toggle"} \
    "$@" >/dev/null 2>&1
  awk '/^(summary|totals):/ {print $2; exit}' "$tmp/cg"
}

loop='korvane::runner::LineLoop::Loop*'
host=("$build/korvane-host" --port "$tmp/meter" --baud 115200 --interval 0)
h1=$(count "$loop" "${host[@]}" --rounds "$r1")
h2=$(count "$loop" "${host[@]}" --rounds "$r2")
p1=$(count "" "$build/bench/korvane_plain_client" "$tmp/meter" "$r1" 115200)
p2=$(count "" "$build/bench/korvane_plain_client" "$tmp/meter" "$r2" 115200)
runner=$(( (h2 - h1) / (r2 - r1) ))
plain=$(( (p2 - p1) / (r2 - r1) ))
printf 'instructions per round (%d - %d rounds)\n' "$r2" "$r1"
printf '  korvane-host polling loop  %8d\n' "$runner"
printf '  plain libmodbus client     %8d\n' "$plain"
