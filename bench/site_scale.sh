#!/usr/bin/env bash
# A site at scale: korvane-host --site polling korvane-meter-sim --slaves
# (paced: each answer takes its bytes' time on the line) over
# pseudo-terminals at 115200 baud.
#
#   bench/site_scale.sh [BUILD_DIR]
#
# Prints, for 1 meter on 1 line, 32 meters on 1 line and 8 lines of 8
# meters: the line's round time against the wire time of its bytes (15
# requests and 520 registers a device-round: 1235 bytes and 3.5 quiet
# characters a frame), and the runner's CPU per device-round. Start-up is
# taken out: every figure is (run of R2 rounds - run of R1 rounds) / (R2 - R1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -d "$build" ] || cmake --preset default >/dev/null
cmake --build "$build" --target korvane-host korvane-meter-sim korvane -j 6 >/dev/null

tmp=$(mktemp -d)
sims=()
trap 'for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

# LINES lines of METERS paced simulated meters each; writes the site file.
site() {
  local lines=$1 meters=$2 file=$3
  printf 'interval: 0\nlines:\n' >"$file"
  for l in $(seq "$lines"); do
    local link="$tmp/line$l-$meters"
    "$build/korvane-meter-sim" --pty "$link" --baud 115200 --pace --slaves "$(seq -s, "$meters")" \
      >/dev/null 2>&1 &
    sims+=($!)
    for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
    printf '  - port: %s\n    baud: 115200\n    devices:\n' "$link" >>"$file"
    for m in $(seq "$meters"); do
      printf '      - {data_id: %d, slave: %d}\n' $((l * 100 + m)) "$m" >>"$file"
    done
  done
}

# Wall and CPU seconds (user + system) of one run.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{time.monotonic() - t:.6f} {u.ru_utime + u.ru_stime:.6f}")
PY
}

run() {
  local name=$1 lines=$2 meters=$3 r1=$4 r2=$5
  local file="$tmp/site-$lines-$meters.yaml"
  site "$lines" "$meters" "$file"
  read -r w1 c1 < <(measure "$build/korvane-host" --site "$file" --rounds "$r1")
  read -r w2 c2 < <(measure "$build/korvane-host" --site "$file" --rounds "$r2")
  python3 - "$name" "$lines" "$meters" "$r1" "$r2" "$w1" "$c1" "$w2" "$c2" <<'PY'
import sys
name = sys.argv[1]
lines, meters, r1, r2 = map(int, sys.argv[2:6])
w1, c1, w2, c2 = map(float, sys.argv[6:10])
rounds = r2 - r1
line_round = (w2 - w1) / rounds
# 8N1: 10 bits a character; a device-round is 1235 bytes in 30 frames.
wire = meters * (1235 + 30 * 3.5) * 10 / 115200
cpu = (c2 - c1) / (rounds * lines * meters)
print(f"{name}: line round {line_round * 1000:.0f} ms, wire time {wire * 1000:.0f} ms "
      f"({line_round / wire:.2f}x); CPU {cpu * 1e3:.3f} ms per device-round")
PY
}

run "1 meter on 1 line" 1 1 10 40
run "32 meters on 1 line" 1 32 1 3
run "8 lines of 8 meters" 8 8 1 5
