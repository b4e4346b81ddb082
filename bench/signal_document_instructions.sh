#!/usr/bin/env bash
# Instructions per signal-document operation, counted by callgrind: a
# device's first build, the formatting of the line's names (once per
# process), a rebuild after a new round, and code 801.
#
#   bench/signal_document_instructions.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cmake --build "$build" --target korvane_bench -j "$(nproc)" >/dev/null
prog="$build/bench/korvane_bench"
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/bootstrap)"; exit 1; }

source bench/callgrind_per_call.sh

first=$(per_call BM_SignalDocumentFirstBuild MeasuredFirstBuild)
layout=$(per_call BM_SignalNameLayout MeasuredNameLayout)
rebuild=$(per_call BM_SignalDocumentRebuild MeasuredRebuild)
text=$(per_call BM_SignalDocumentText801 MeasuredDocumentText)
printf '%-44s %12s\n' "operation" "instr/call"
printf '%-44s %12s\n' "first build of a device" "$first"
printf '%-44s %12s\n' "names of the line (first device only)" "$layout"
printf '%-44s %12s\n' "rebuild after a new round" "$rebuild"
printf '%-44s %12s\n' "code 801 (document as text)" "$text"
awk -v f="$first" -v l="$layout" -v r="$rebuild" 'BEGIN {
  printf "rebuild / first build: 1/%.1f (first device: 1/%.1f)\n", f / r, (f + l) / r }'
