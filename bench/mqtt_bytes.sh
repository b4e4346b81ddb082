#!/usr/bin/env bash
# Bytes per meter per day that korvane-host sends to an MQTT broker at
# interval 1, on the built-in simulated meter's normal scenario, by kind of
# message. A subscriber on 127.0.0.1 takes every message of the runner
# (mosquitto_sub -F '%t %l': topic and payload length); each counts as the
# PUBLISH packet that carries it from the runner to the broker (fixed
# header, topic, packet id for QoS 1, payload) and the broker's PUBACK.
# The run lasts ROUNDS rounds, a second apart; bytes per day are its bytes
# times 86400 / ROUNDS, without what only a start sends (the runner's
# status, discovery, the removal of the old layout's retained messages).
#
# It runs twice: with the defaults, and with `--mqtt-document-every 0`,
# the whole document every round as before the publish policy (the
# "before" figure is that run's documents, alarms and stats, without its
# values messages).
#
#   bench/mqtt_bytes.sh [BUILD_DIR] [ROUNDS] [ROUNDS_BEFORE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-1200}
before_rounds=${3:-120}
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

broker=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker" >"$tmp/mosquitto.conf"
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/broker.log" 2>&1 &
pids+=($!)
sleep 0.5

# run NAME ROUNDS [OPTIONS...]: the subscriber's lines in $tmp/NAME.txt.
run() {
  local name=$1 n=$2
  shift 2
  mosquitto_sub -p "$broker" -t "bench-$name/#" -F '%t %l' >"$tmp/$name.txt" &
  local sub=$!
  pids+=($sub)
  sleep 0.5
  "$build/korvane-host" --interval 1 --rounds "$n" --mqtt "mqtt://127.0.0.1:$broker" \
    --mqtt-prefix "bench-$name" --mqtt-client-id bench --site-id bench "$@" >/dev/null 2>&1
  sleep 1
  kill "$sub"
}

run after "$rounds"
run before "$before_rounds" --mqtt-document-every 0

python3 - "$tmp" "$rounds" "$before_rounds" <<'PY'
import sys
tmp, rounds, before_rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def varint(n):
    size = 1
    while n >= 128:
        n //= 128
        size += 1
    return size

def wire(topic, length):
    remaining = 2 + len(topic.encode()) + 2 + length
    return 1 + varint(remaining) + remaining + 4  # and the PUBACK

def kinds(name):
    total = {}
    counts = {}
    for line in open(f"{tmp}/{name}.txt", encoding="utf-8"):
        topic, length = line.rsplit(" ", 1)
        levels = topic.split("/")
        kind = levels[-1] if len(levels) == 4 else "runner status"
        if int(length) == 0:
            continue  # the old layout's retained messages, removed at the start
        total[kind] = total.get(kind, 0) + wire(topic, int(length))
        counts[kind] = counts.get(kind, 0) + 1
    return total, counts

def per_day(total, n):
    return {k: v * 86400 / n for k, v in total.items()}

after, after_counts = kinds("after")
before, before_counts = kinds("before")
rows = ["document", "values", "alarm", "stats", "health", "status"]
print(f"{'kind':<10} {'before MB/day':>14} {'after MB/day':>13}   messages in the run (before / after)")
sums = [0.0, 0.0]
for k in rows:
    b = per_day(before, before_rounds).get(k, 0) if k != "values" else 0
    a = per_day(after, rounds).get(k, 0)
    sums[0] += b
    sums[1] += a
    print(f"{k:<10} {b/1e6:>14.2f} {a/1e6:>13.2f}   {before_counts.get(k, 0)} / {after_counts.get(k, 0)}")
print(f"{'total':<10} {sums[0]/1e6:>14.2f} {sums[1]/1e6:>13.2f}   ({before_rounds} / {rounds} rounds)")
PY
