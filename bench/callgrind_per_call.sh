# Sourced by the instruction scripts: per_call BENCHMARK FUNCTION [MIN_TIME]
# prints the inclusive instructions per call of FUNCTION while the Google
# Benchmark case BENCHMARK of "$prog" runs, read from callgrind's caller tree.
per_call() {
  local out tree
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" "$prog" \
    --benchmark_filter="^$1\$" --benchmark_min_time="${3:-0.2}" >/dev/null 2>&1
  tree=$(callgrind_annotate --inclusive=yes --tree=caller --threshold=100 "$out" 2>/dev/null)
  rm -f "$out"
  awk -v fn="$2" '
    $0 ~ "< .*" && $0 ~ "\\(" { line = $0 }
    $0 ~ "\\*  .*" fn "\\(" {
      gsub(",", "", line); match(line, /^ *[0-9]+/); ir = substr(line, RSTART, RLENGTH)
      match(line, /\([0-9]+x\)/); calls = substr(line, RSTART + 1, RLENGTH - 3)
      printf "%d\n", ir / calls; exit }' <<<"$tree"
}
