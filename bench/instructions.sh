#!/usr/bin/env bash
# Instructions per round of the plug-in's work, counted by callgrind (exact
# and repeatable, unlike wall time on a shared machine).
#
#   bench/instructions.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR defaults to build/default (configured with the default preset);
# the korvane_instructions program is built there if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-200}

if [ ! -d "$build" ]; then cmake --preset default >/dev/null; fi
cmake --build "$build" --target korvane_instructions -j "$(nproc)" >/dev/null
prog="$build/bench/korvane_instructions"
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/bootstrap)"; exit 1; }

count() {  # mode what -> instructions per round
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect='korvane::bench::MeasuredRounds*' "$prog" "$1" "$rounds" "$2" >/dev/null 2>&1
  local total
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
  rm -f "$out"
  echo $(( total / rounds ))
}

printf '%-38s %14s %10s\n' "workload ($rounds rounds)" "instr/round" "budget"
printf '%-38s %14s %10s\n' "mode 1: RoundDone" "$(count 1 round)" "100000"
printf '%-38s %14s %10s\n' "mode 2: RoundDone" "$(count 2 round)" "-"
printf '%-38s %14s %10s\n' "mode 3: RoundDone" "$(count 3 round)" "300000"
printf '%-38s %14s %10s\n' "mode 5: RoundDone" "$(count 5 round)" "300000"
printf '%-38s %14s %10s\n' "mode 1: polled round (15 responses)" "$(count 1 polled)" "-"
printf '%-38s %14s %10s\n' "mode 1: RoundDone + code 801" "$(count 1 dump)" "-"
printf '%-38s %14s %10s\n' "mode 1: RoundDone, address handed out" "$(count 1 handed)" "-"
