#!/usr/bin/env bash
# End to end: korvane-host polling korvane-meter-sim over a pseudo-terminal,
# CPU per round, beside a plain libmodbus client that reads the same fifteen
# blocks and does nothing else with them.
#
#   bench/end_to_end.sh [BUILD_DIR] [ROUNDS] [PAIRS] [PACED_ROUNDS]
#
# Three comparisons, each with the two programs in turns, PAIRS times, and
# the medians compared (on-CPU time of short runs is noisy on a shared
# machine):
#  1. back to back, no pause between requests (the runner with --pause 0):
#     the runner's own work over the client's, ROUNDS rounds a run;
#  2. back to back with the frame gap: the runner's default pause (3.5
#     characters, at least 2 ms) and the client keeping the same silence
#     after each answer;
#  3. as in service: a round every second (--interval 1), the same gap,
#     PACED_ROUNDS rounds measured in a running process once it is past its
#     start-up, from the kernel's on-CPU time of all its threads.
# Runs 1 and 2 take the start-up out by subtracting a run of 50 rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-300}
pairs=${3:-5}
paced_rounds=${4:-20}
[ -d "$build" ] || cmake --preset default >/dev/null
cmake --build "$build" --target korvane-host korvane-meter-sim korvane_plain_client -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; rm -rf "$tmp"' EXIT
"$build/korvane-meter-sim" --pty "$tmp/meter" --baud 115200 >/dev/null 2>&1 &
sim=$!
for _ in $(seq 100); do [ -e "$tmp/meter" ] && break; sleep 0.05; done

pause_us=2000  # the runner's default pause at 115200 baud
python3 - "$build" "$tmp/meter" "$rounds" "$pairs" "$paced_rounds" "$pause_us" <<'PY'
import os, signal, statistics, subprocess, sys, time

sys.path.insert(0, "bench")
from on_cpu import on_cpu_ns

build, port = sys.argv[1], sys.argv[2]
rounds, pairs, paced_rounds, pause_us = map(int, sys.argv[3:7])
host = [f"{build}/korvane-host", "--port", port, "--baud", "115200"]
plain = [f"{build}/bench/korvane_plain_client", port]

def has_perf():
    try:
        return subprocess.run(["perf", "stat", "-e", "task-clock", "-x,", "true"],
                              capture_output=True).returncode == 0
    except FileNotFoundError:
        return False

PERF = has_perf()

def whole_run(cmd):
    """On-CPU seconds of a whole run, start-up included: perf's task-clock
    (scheduler-exact), or the kernel's user + system accounting."""
    if PERF:
        out = subprocess.run(["perf", "stat", "-e", "task-clock", "-x,"] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             check=True).stderr
        for line in out.splitlines():
            if "task-clock" in line:
                return float(line.split(",")[0]) / 1000
    import resource
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

def per_round_us(cmd):
    """CPU per round with the start-up (plug-in, first document) taken out:
    a run of 50 rounds subtracted from one of rounds + 50."""
    return (whole_run(cmd(rounds + 50)) - whole_run(cmd(50))) / rounds * 1e6

def paced_us(cmd):
    """CPU per round of a process starting a round every second: measured
    over paced_rounds seconds that begin 3.5 s after its start, half-way
    between two rounds, so exactly paced_rounds rounds fall inside."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3.5)
        a = on_cpu_ns(p.pid)
        time.sleep(paced_rounds)
        b = on_cpu_ns(p.pid)
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait()
    return (b - a) / paced_rounds / 1000

def series(name, runner, client, budget=None):
    rows = [(runner(), client()) for _ in range(pairs)]
    r = statistics.median(x for x, _ in rows)
    c = statistics.median(y for _, y in rows)
    line = f"{name}: runner {r:8.1f} us, plain client {c:8.1f} us, ratio {r / c:.3f}"
    if budget: line += f" (budget {budget})"
    print(line)
    print("  ratios of the single pairs: " + " ".join(f"{x / y:.2f}" for x, y in rows), flush=True)

print(f"CPU per round, medians of {pairs} runs of each in turns")
series(f"back to back, no pause ({rounds} rounds)",
       lambda: per_round_us(lambda n: host + ["--rounds", str(n), "--interval", "0", "--pause", "0"]),
       lambda: per_round_us(lambda n: plain + [str(n), "115200"]))
series(f"back to back, the frame gap ({rounds} rounds)",
       lambda: per_round_us(lambda n: host + ["--rounds", str(n), "--interval", "0"]),
       lambda: per_round_us(lambda n: plain + [str(n), "115200", str(pause_us)]))
series(f"a round a second, the frame gap ({paced_rounds} rounds)",
       lambda: paced_us(host + ["--rounds", "0", "--interval", "1"]),
       lambda: paced_us(plain + ["100000", "115200", str(pause_us), "1000"]), 1.3)
PY
