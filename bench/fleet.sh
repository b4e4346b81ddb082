#!/usr/bin/env bash
# Many cabinets against one broker: RUNNERS korvane-host processes, each a
# site of one simulated line with METERS meters polled once a second, all
# publishing to one mosquitto on 127.0.0.1 with the runner's default MQTT
# policy. Over SECONDS seconds, after every runner has connected and done
# its first rounds, it reports what the broker takes and gives (messages and
# payload bytes a subscriber to '#' receives, the broker's own byte and
# message counters from $SYS), the broker's CPU (from /proc/PID/stat), the
# runners' CPU, and the delay of each alarm from the round that raised or
# cleared it (the runner's event log, in milliseconds) to a subscriber.
#
#   bench/fleet.sh [BUILD_DIR] [RUNNERS] [METERS] [SECONDS]
#
# Defaults: 50 runners of 8 meters, 60 s; every meter the mode-1 device of
# examples/mode1. ALARM_METERS (1) of each runner's
# meters run the simulator's `alarms` scenario (six alarms raised, then
# cleared, every other round), the others `normal`. Extra options for every
# korvane-host: RUNNER_FLAGS, e.g. RUNNER_FLAGS="--mqtt-discovery".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runners=${2:-50}
meters=${3:-8}
seconds=${4:-60}
alarm_meters=${ALARM_METERS:-1}
mode1=$PWD/examples/mode1  # every meter a mode-1 device, as the example's
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nsys_interval 1\nmax_connections -1\n' \
  "$port" >"$tmp/mosquitto.conf"
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/broker.log" 2>&1 &
broker=$!
pids+=($broker)
for _ in $(seq 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
  sleep 0.05
done

# The subscribers: every message's arrival time, size and topic; the alarms'
# payloads; the broker's own counters.
mosquitto_sub -p "$port" -t '#' -q 0 -F '%U %l %t' >"$tmp/all.txt" 2>/dev/null &
pids+=($!)
mosquitto_sub -p "$port" -t '+/+/+/alarm' -q 1 -F '%U %p' >"$tmp/alarms.txt" 2>/dev/null &
pids+=($!)
mosquitto_sub -p "$port" -t '$SYS/broker/bytes/#' -t '$SYS/broker/messages/#' \
  -t '$SYS/broker/publish/#' -F '%U %t %p' >"$tmp/sys.txt" 2>/dev/null &
pids+=($!)
sleep 0.5

for ((r = 0; r < runners; r++)); do
  site="$tmp/site-$r.yaml"
  {
    echo "interval: 1"
    echo "events: $tmp/events-$r.jsonl"
    echo "lines:"
    echo "  - port: simulator"
    echo "    baud: 115200"
    echo "    seed: $((r + 1))"
    echo "    devices:"
    for ((m = 0; m < meters; m++)); do
      scenario=normal
      ((m < alarm_meters)) && scenario=alarms
      echo "      - {data_id: $((100000 + r * 1000 + m)), slave: $((m + 1)), scenario: $scenario,"
      echo "         config: $mode1/device.json, workdir: $mode1}"
    done
  } >"$site"
  # shellcheck disable=SC2086
  "$build/korvane-host" --site "$site" --service --rounds 0 \
    --mqtt "mqtt://127.0.0.1:$port" --mqtt-client-id "fleet-$r" ${RUNNER_FLAGS:-} \
    >"$tmp/runner-$r.log" 2>&1 &
  pids+=($!)
  echo $! >>"$tmp/runner.pids"
done

python3 - "$tmp" "$broker" "$runners" "$meters" "$seconds" <<'PY'
import datetime, json, os, statistics, sys, time

tmp, broker = sys.argv[1], int(sys.argv[2])
runners, meters, seconds = map(int, sys.argv[3:6])
runner_pids = [int(p) for p in open(f"{tmp}/runner.pids").read().split()]
tick = os.sysconf("SC_CLK_TCK")

def cpu_s(pid):
    """User and system CPU of a process so far, in seconds (/proc/PID/stat)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick
    except (FileNotFoundError, ProcessLookupError):
        return 0.0

def sys_counters():
    """The latest value of each $SYS topic."""
    latest = {}
    with open(f"{tmp}/sys.txt", errors="replace") as f:
        for line in f:
            parts = line.split(" ", 2)
            if len(parts) == 3:
                latest[parts[1]] = parts[2].strip()
    return latest

# Start-up: the plug-in, the simulated meters and the first rounds; then
# the window starts on a whole second.
time.sleep(10 + runners * 0.05)
alive = sum(os.path.exists(f"/proc/{p}") for p in runner_pids)
t0 = time.time()
b0, r0, s0 = cpu_s(broker), sum(cpu_s(p) for p in runner_pids), sys_counters()
time.sleep(seconds)
t1 = time.time()
b1, r1, s1 = cpu_s(broker), sum(cpu_s(p) for p in runner_pids), sys_counters()
window = t1 - t0

messages, payload, topics, by_kind = 0, 0, 0, {}
with open(f"{tmp}/all.txt", errors="replace") as f:
    for line in f:
        parts = line.split(" ", 2)
        if len(parts) != 3:
            continue
        try:
            at, size = float(parts[0]), int(parts[1])
        except ValueError:
            continue
        if not t0 <= at < t1:
            continue
        topic = parts[2].strip()
        messages += 1
        payload += size
        topics += len(topic.encode())
        kind = topic.rsplit("/", 1)[-1]
        n, b = by_kind.get(kind, (0, 0))
        by_kind[kind] = (n + 1, b + size)

# The alarms: each arrival against the runner's own event of that alarm.
events = {}
for r in range(runners):
    try:
        with open(f"{tmp}/events-{r}.jsonl") as f:
            for line in f:
                e = json.loads(line)
                if e.get("event") != "alarm":
                    continue
                when = datetime.datetime.fromisoformat(e["time"]).timestamp()
                events.setdefault((e["data_id"], e["id"], e["state"]), []).append(when)
    except FileNotFoundError:
        pass
delays, unmatched = [], 0
with open(f"{tmp}/alarms.txt", errors="replace") as f:
    for line in f:
        at, _, text = line.partition(" ")
        try:
            at, a = float(at), json.loads(text)
        except ValueError:
            continue
        if not t0 <= at < t1:
            continue
        times = [t for t in events.get((a["data_id"], a["id"], a["state"]), []) if t <= at]
        if times:
            delays.append((at - max(times)) * 1000)
        else:
            unmatched += 1

def sys_delta(name):
    try:
        return float(s1[name]) - float(s0[name])
    except (KeyError, ValueError):
        return None

print(f"{runners} runners of {meters} simulated meters, one round a second, against one mosquitto "
      f"({alive} runners running at the start of the {window:.0f} s window)")
devices = runners * meters
print(f"  at a subscriber to '#': {messages / window:,.0f} messages/s, "
      f"{payload / window / 1e6:,.2f} MB/s of payloads (+ {topics / window / 1e3:,.0f} kB/s of topics); "
      f"per meter {messages / window / devices:.2f} messages/s, {payload / window / devices / 1e3:.1f} kB/s")
for kind, (n, b) in sorted(by_kind.items(), key=lambda kv: -kv[1][1]):
    print(f"    {kind:10s} {n / window:10,.1f} messages/s {b / window / 1e3:12,.1f} kB/s"
          f"  ({b / n if n else 0:,.0f} B each)")
for name in ("$SYS/broker/bytes/received", "$SYS/broker/bytes/sent",
             "$SYS/broker/messages/received", "$SYS/broker/messages/sent"):
    d = sys_delta(name)
    if d is not None:
        unit = "B" if "bytes" in name else "messages"
        print(f"  broker {name.split('/', 2)[2]:18s} {d / window:14,.0f} {unit}/s")
received = sys_delta("$SYS/broker/messages/received") or messages
print(f"  broker CPU {100 * (b1 - b0) / window:.1f} % of one core "
      f"({(b1 - b0) / max(received, 1) * 1e6:.1f} us per message it received)")
print(f"  runners' CPU {100 * (r1 - r0) / window:.1f} % of one core in all, "
      f"{(r1 - r0) / window / devices * 1e6:.0f} us per meter and second")
if delays:
    delays.sort()
    q = lambda p: delays[min(len(delays) - 1, int(p * len(delays)))]
    print(f"  alarm delay from the runner's event to the subscriber ({len(delays)} alarms"
          f"{f', {unmatched} without an event' if unmatched else ''}): median {q(0.5):.1f} ms, "
          f"p95 {q(0.95):.1f} ms, p99 {q(0.99):.1f} ms, max {delays[-1]:.1f} ms")
else:
    print(f"  no alarm arrived in the window ({unmatched} without an event)")
PY
