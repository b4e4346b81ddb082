#!/bin/sh
# CPU per device-round of the runner's outputs: starts a mosquitto broker on
# 127.0.0.1 with a free port for the MQTT case, runs korvane_outputs_cost
# and stops the broker. usage: bench/outputs_cost.sh [BUILD_DIR] [ROUNDS]
set -eu
build=${1:-build/default}
rounds=${2:-600}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
pid=$!
"$build/bench/korvane_outputs_cost" "$port" "$rounds"
