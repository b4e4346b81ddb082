#!/usr/bin/env bash
# End to end: korvane-host polling korvane-meter-sim over a pseudo-terminal,
# CPU per round (user + system), beside a plain libmodbus client that reads
# the same fifteen blocks and does nothing else, in the same run.
#
#   bench/end_to_end.sh [BUILD_DIR] [ROUNDS] [PAIRS] [PACED_ROUNDS]
#
# PACED_ROUNDS (default 20) rounds also run at --interval 1 with the default
# pause: the CPU the runner spends per round when it waits between rounds
# as it does in service. The start-up (plug-in, first document) is taken
# out: the figure is (CPU of 5 + PACED_ROUNDS rounds - CPU of 5 rounds) /
# PACED_ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-500}
[ -d "$build" ] || cmake --preset default >/dev/null
cmake --build "$build" --target korvane-host korvane-meter-sim korvane_plain_client -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; rm -rf "$tmp"' EXIT
"$build/korvane-meter-sim" --pty "$tmp/meter" --baud 115200 >/dev/null 2>&1 &
sim=$!
for _ in $(seq 100); do [ -e "$tmp/meter" ] && break; sleep 0.05; done

# On-CPU seconds of a command (perf's task-clock, scheduler-exact), or the
# kernel's user + system accounting where perf is not available.
cpu() {
  if perf stat -e task-clock -x, true >/dev/null 2>&1; then
    perf stat -e task-clock -x, "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ {printf "%.6f\n", $1 / 1000}'
  else
    python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{u.ru_utime + u.ru_stime:.6f}")
PY
  fi
}

# The plain client keeps no quiet time between requests; the runner's
# comparable run does the same (--pause 0). Its default pause of 3.5
# characters (at least 2 ms) is a sleep per request, shown beside it.
# On-CPU time of short runs is noisy on a shared machine: the two programs
# run in turns, PAIRS times, and the medians are compared.
pairs=${3:-6}
host=("$build/korvane-host" --port "$tmp/meter" --baud 115200 --rounds "$rounds" --interval 0)
results=()
for _ in $(seq "$pairs"); do
  results+=("$(cpu "${host[@]}" --pause 0) $(cpu "$build/bench/korvane_plain_client" "$tmp/meter" "$rounds" 115200)")
done
paused=$(cpu "${host[@]}")
paced_rounds=${4:-20}
paced_host=("$build/korvane-host" --port "$tmp/meter" --baud 115200 --interval 1)
paced_start=$(cpu "${paced_host[@]}" --rounds 5)
paced_all=$(cpu "${paced_host[@]}" --rounds $((paced_rounds + 5)))
paced=$(python3 -c "print(max(0.0, $paced_all - $paced_start))")
python3 - "$paused" "$rounds" "$paced" "$paced_rounds" "${results[@]}" <<'PY'
import statistics, sys
paused, rounds = float(sys.argv[1]), int(sys.argv[2])
paced, paced_rounds = float(sys.argv[3]), int(sys.argv[4])
rows = [tuple(map(float, pair.split())) for pair in sys.argv[5:]]
runner = statistics.median(r for r, _ in rows)
plain = statistics.median(p for _, p in rows)
us = lambda s: s / rounds * 1e6
print(f"rounds {rounds}, {len(rows)} runs of each, medians of on-CPU time")
print(f"plain libmodbus client, CPU per round      {us(plain):8.1f} us")
print(f"korvane-host --pause 0, CPU per round      {us(runner):8.1f} us   ratio {runner / plain:.3f} (budget 1.25)")
print(f"  ratios of the single pairs: " + " ".join(f"{r / p:.2f}" for r, p in rows))
print(f"korvane-host default pause, CPU per round  {us(paused):8.1f} us   ratio {paused / plain:.3f}")
paced_us = paced / paced_rounds * 1e6
print(f"korvane-host --interval 1 ({paced_rounds} rounds), CPU per round {paced_us:8.1f} us   ratio {paced_us / us(plain):.3f}")
PY
