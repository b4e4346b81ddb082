#!/usr/bin/env bash
# CPU of the whole korvane-host per round, polled once a second against
# korvane-meter-sim on a pseudo-terminal (115200 baud), without outputs,
# with --mqtt to a mosquitto broker on 127.0.0.1, and with --http while a
# client does what an open device page does (its summary every second, the
# document when its version changes) and a scrape of /metrics every 15 s.
# CPU is measured as bench/end_to_end.sh does (perf task-clock, else
# rusage), start-up taken out: (CPU of 5 + ROUNDS rounds - CPU of 5) / ROUNDS.
#
#   bench/runner_outputs.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-30}
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$build/korvane-meter-sim" --pty "$tmp/meter" --baud 115200 >/dev/null 2>&1 &
pids+=($!)
broker=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker" >"$tmp/mosquitto.conf"
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/broker.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$tmp/meter" ] && break; sleep 0.05; done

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

host=("$build/korvane-host" --port "$tmp/meter" --baud 115200 --interval 1)
per_round() {  # extra options...
  local start all
  start=$(cpu "${host[@]}" --rounds 5 "$@")
  all=$(cpu "${host[@]}" --rounds $((rounds + 5)) "$@")
  python3 -c "print(f'{max(0.0, $all - $start) / $rounds * 1e6:.0f}')"
}

# What an open device page and a Prometheus scrape ask of the runner.
reader() {  # port
  python3 - "$1" <<'PY' &
import json, sys, time, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"
version, last_scrape = None, 0.0
while True:
    try:
        s = json.load(urllib.request.urlopen(base + "/api/devices/1", timeout=2))
        if s.get("document_version") != version:
            version = s.get("document_version")
            urllib.request.urlopen(base + "/api/devices/1/document", timeout=2).read()
        if time.time() - last_scrape >= 15:
            urllib.request.urlopen(base + "/metrics", timeout=2).read()
            last_scrape = time.time()
    except Exception:
        pass
    time.sleep(1)
PY
  pids+=($!)
}

none=$(per_round)
mqtt=$(per_round --mqtt "mqtt://127.0.0.1:$broker")
http_port=$(free_port)
reader "$http_port"
http=$(per_round --http "127.0.0.1:$http_port")
echo "korvane-host CPU per round at --interval 1 ($rounds rounds, start-up taken out)"
echo "  no outputs                          $none us"
echo "  --mqtt (documents to mosquitto)     $mqtt us"
echo "  --http, page open, scrape every 15s $http us"
