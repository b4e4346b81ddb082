#!/usr/bin/env bash
# Instructions per call of the document's text writers and of the alarm
# messages' value texts, counted by callgrind: the JSON library's writers
# and boost::lexical_cast (the oracles) beside signals/json_text and
# alarms/value_text on the same input.
#
#   bench/json_text_instructions.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cmake --build "$build" --target korvane_bench -j 6 >/dev/null
prog="$build/bench/korvane_bench"
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/bootstrap)"; exit 1; }

# inclusive cost and calls of one measured function, from the caller tree
per_call() {  # benchmark measured-function
  local out tree
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" "$prog" \
    --benchmark_filter="^$1\$" --benchmark_min_time=0.05 >/dev/null 2>&1
  tree=$(callgrind_annotate --inclusive=yes --tree=caller --threshold=100 "$out" 2>/dev/null)
  rm -f "$out"
  awk -v fn="$2" '
    $0 ~ "< .*" && $0 ~ "\\(" { line = $0 }
    $0 ~ "\\*  .*" fn "\\(" {
      gsub(",", "", line); match(line, /^ *[0-9]+/); ir = substr(line, RSTART, RLENGTH)
      match(line, /\([0-9]+x\)/); calls = substr(line, RSTART + 1, RLENGTH - 3)
      printf "%d\n", ir / calls; exit }' <<<"$tree"
}

row() {  # label benchmark function
  printf '%-52s %12s\n' "$1" "$(per_call "$2" "$3")"
}

printf '%-52s %12s\n' "operation" "instr/call"
row "document text, FastWriter (oracle)" BM_DocumentTextFastWriter MeasuredFastWriter
row "document text, escaped (json_text)" BM_DocumentTextEscaped MeasuredEscapedText
row "document text, escaped, into a fresh string" BM_DocumentTextEscapedFreshString MeasuredEscapedFreshString
row "document text, UTF-8, library StreamWriter" BM_DocumentTextLibraryUtf8 MeasuredLibraryUtf8
row "document text, UTF-8 (json_text)" BM_DocumentTextUtf8 MeasuredUtf8Text
row "mode 5 value texts, lexical_cast (oracle)" BM_Mode5TextsLexicalCast MeasuredMode5LexicalCast
row "mode 5 value texts (value_text)" BM_Mode5TextsValueText MeasuredMode5ValueText
row "mode 3 value texts, library streams (oracle)" BM_Mode3TextsLibrary MeasuredMode3Library
row "mode 3 value texts (value_text)" BM_Mode3TextsValueText MeasuredMode3ValueText
