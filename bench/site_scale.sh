#!/usr/bin/env bash
# A site at scale: korvane-host --site polling korvane-meter-sim --slaves
# (paced: each answer takes its bytes' time on the line) over
# pseudo-terminals at 115200 baud.
#
#   bench/site_scale.sh [BUILD_DIR] [RUNS] [WINDOW_SECONDS]
#
# Prints, for 1 meter on 1 line, 32 meters on 1 line and 8 lines of 8
# meters: the line's round time against the wire time of its bytes (15
# requests and 520 registers a device-round: 1235 bytes and 3.5 quiet
# characters a frame), and the runner's CPU per device-round. Each figure
# comes from a running runner once it is past its start-up: the kernel's
# on-CPU time of all its threads over WINDOW_SECONDS (default 15), divided
# by the device-rounds it reported meanwhile. The sites run in turns, RUNS
# times (default 3); medians.
#
# The sites poll back to back (interval 0), which the line rounds need. A
# device's document is rebuilt at most once a second, though, so the rounds
# of one meter back to back mostly share one, while each round of a meter
# among 32 (4.9 s apart) rebuilds it: the one-meter CPU figure to compare
# with is therefore also taken at the interval of one second, where each of
# its rounds rebuilds its document as each device-round of the 32 does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-3}
window=${3:-15}
[ -d "$build" ] || cmake --preset default >/dev/null
cmake --build "$build" --target korvane-host korvane-meter-sim korvane -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
sims=()
trap 'for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

# LINES lines of METERS paced simulated meters each; writes the site file.
site() {
  local lines=$1 meters=$2 file=$3 interval=${4:-0}
  printf 'interval: %s\nlines:\n' "$interval" >"$file"
  for l in $(seq "$lines"); do
    local link="$tmp/line$l-$meters-$interval"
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

site 1 1 "$tmp/site-1-1.yaml"
site 1 1 "$tmp/site-1-1-paced.yaml" 1
site 1 32 "$tmp/site-1-32.yaml"
site 8 8 "$tmp/site-8-8.yaml"

python3 - "$build/korvane-host" "$tmp" "$runs" "$window" <<'PY'
import os, signal, statistics, subprocess, sys, time

sys.path.insert(0, "bench")
from on_cpu import on_cpu_ns

host, tmp, runs, window = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

def device_rounds(path):
    with open(path, "rb") as f:
        return sum(1 for line in f if line.startswith(b"[round "))

def measure(lines, meters, suffix=""):
    """(line round in ms, CPU per device-round in ms) of one run."""
    out = f"{tmp}/out-{lines}-{meters}{suffix}.txt"
    with open(out, "wb") as o:
        p = subprocess.Popen([host, "--site", f"{tmp}/site-{lines}-{meters}{suffix}.yaml",
                              "--rounds", "0"],
                             stdout=o, stderr=subprocess.DEVNULL)
    try:
        # Past the start-up and the first round of every device.
        deadline = time.monotonic() + 60
        while device_rounds(out) < 2 * lines * meters and time.monotonic() < deadline:
            time.sleep(0.05)
        a, na, ta = on_cpu_ns(p.pid), device_rounds(out), time.monotonic()
        time.sleep(window)
        b, nb, tb = on_cpu_ns(p.pid), device_rounds(out), time.monotonic()
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait()
    n = nb - na
    return (tb - ta) * 1000 / (n / (lines * meters)), (b - a) / 1e6 / n

def wire_ms(meters):
    # 8N1: 10 bits a character; a device-round is 1235 bytes in 30 frames.
    return meters * (1235 + 30 * 3.5) * 10 / 115200 * 1000

def cpu_text(rows):
    cpu = statistics.median(c for _, c in rows)
    return cpu, (f"CPU {cpu:.3f} ms per device-round "
                 f"(runs: {' '.join(f'{c:.3f}' for _, c in rows)})")

def show(name, meters, rows):
    line = statistics.median(r for r, _ in rows)
    cpu, text = cpu_text(rows)
    print(f"{name}: line round {line:.0f} ms, wire time {wire_ms(meters):.0f} ms "
          f"({line / wire_ms(meters):.2f}x); {text}", flush=True)
    return cpu

def ratios(a, b):
    return " ".join(f"{y[1] / x[1]:.2f}" for x, y in zip(a, b))

one, paced, many = [], [], []
for _ in range(runs):
    one.append(measure(1, 1))
    paced.append(measure(1, 1, "-paced"))
    many.append(measure(1, 32))
c1 = show("1 meter on 1 line", 1, one)
cp, text = cpu_text(paced)
print(f"1 meter on 1 line, a round a second (each rebuilds its document): {text}")
c32 = show("32 meters on 1 line", 32, many)
print(f"32 meters against one meter polled once a second: {c32 / cp:.2f} x per device-round "
      f"(run by run: {ratios(paced, many)}; budget 1.00)")
print(f"32 meters against one meter back to back: {c32 / c1:.2f} x per device-round "
      f"(run by run: {ratios(one, many)})")
show("8 lines of 8 meters", 8, [measure(8, 8)])
PY
