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
cmake --build "$build" --target korvane_bench -j "$(nproc)" >/dev/null
prog="$build/bench/korvane_bench"
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/bootstrap)"; exit 1; }

source bench/callgrind_per_call.sh

row() {  # label benchmark function
  printf '%-52s %12s\n' "$1" "$(per_call "$2" "$3" 0.05)"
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
