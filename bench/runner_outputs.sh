#!/usr/bin/env bash
# CPU of the whole korvane-host per round, polled once a second against
# korvane-meter-sim on a pseudo-terminal (115200 baud), without outputs,
# with --mqtt to a mosquitto broker on 127.0.0.1, and with --http while a
# client does what an open device page does (its summary every second, the
# document when its version changes) and a scrape of /metrics every 15 s.
#
# CPU is the scheduler's on-CPU time of all the runner's threads over ROUNDS
# seconds of a running process, from 5.5 s after its start (start-up and the
# first document out), divided by ROUNDS; the three cases run in turns, RUNS
# times, and the medians are compared. The client's and the broker's own CPU
# are not counted.
#
#   bench/runner_outputs.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# Extra options for korvane-host: RUNNER_FLAGS for every case, MQTT_FLAGS
# for the --mqtt case and HTTP_FLAGS for the --http case, e.g.
#   MQTT_FLAGS="--mqtt-document-every 1" bench/runner_outputs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-20}
runs=${3:-3}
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

python3 - "$build" "$tmp/meter" "$rounds" "$runs" "$broker" <<'PY'
import os, shlex, signal, socket, statistics, subprocess, sys, time

sys.path.insert(0, "bench")
from on_cpu import on_cpu_ns

build, meter = sys.argv[1], sys.argv[2]
rounds, runs, broker = map(int, sys.argv[3:6])
flags = lambda name: shlex.split(os.environ.get(name, ""))
host = [f"{build}/korvane-host", "--port", meter, "--baud", "115200", "--interval", "1",
        "--rounds", "0"] + flags("RUNNER_FLAGS")

# What an open device page and a Prometheus scrape ask of the runner.
READER = r'''
# As an open device page reads: one kept-alive connection, as a browser's
# fetch() keeps it, made again only when it breaks.
import http.client, json, sys, time
port = int(sys.argv[1])
conn, version, last_scrape = None, None, 0.0
def get(path):
    global conn
    for _ in range(2):
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", path)
            return conn.getresponse().read()
        except Exception:
            conn = None
    return b"{}"
while True:
    try:
        s = json.loads(get("/api/devices/1"))
        if s.get("document_version") != version:
            version = s.get("document_version")
            get("/api/devices/1/document")
        if time.time() - last_scrape >= 15:
            get("/metrics")
            last_scrape = time.time()
    except Exception:
        pass
    time.sleep(1)
'''

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def paced_us(extra, reader=None):
    """CPU per round of a runner starting a round every second, measured over
    `rounds` seconds that begin 5.5 s after its start, half-way between two
    rounds, so that exactly `rounds` rounds fall inside."""
    p = subprocess.Popen(host + extra, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = subprocess.Popen([sys.executable, "-c", READER, str(reader)]) if reader else None
    try:
        time.sleep(5.5)
        a = on_cpu_ns(p.pid)
        time.sleep(rounds)
        b = on_cpu_ns(p.pid)
    finally:
        for q in (r, p):
            if q:
                q.send_signal(signal.SIGTERM)
                q.wait()
    return (b - a) / rounds / 1000

def http_case():
    port = free_port()
    return paced_us(["--http", f"127.0.0.1:{port}"] + flags("HTTP_FLAGS"), reader=port)

cases = [
    ("no outputs", lambda: paced_us([])),
    ("--mqtt (documents to mosquitto)",
     lambda: paced_us(["--mqtt", f"mqtt://127.0.0.1:{broker}"] + flags("MQTT_FLAGS"))),
    ("--http, page open, scrape every 15s", http_case),
]
figures = {name: [] for name, _ in cases}
for _ in range(runs):
    for name, run in cases:
        figures[name].append(run())

base = statistics.median(figures["no outputs"])
print(f"korvane-host CPU per round at --interval 1 ({rounds} rounds of a running runner, "
      f"medians of {runs} runs in turns)")
for name, values in figures.items():
    m = statistics.median(values)
    runs_text = " ".join(f"{v:.0f}" for v in values)
    print(f"  {name:36s} {m:6.0f} us  {m / base:5.2f} x   (runs: {runs_text})")
PY
