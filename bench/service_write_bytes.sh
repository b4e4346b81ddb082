#!/bin/sh
# Bytes korvane-host makes the block device write per meter and day when it
# runs as the packaged service: packaging/site.yaml on the built-in
# simulated meter (the mode-1 example device it installs), split into the
# history database, the event log and the journal's lines. Once as the
# service ran before (every record saved and committed, every event of
# every round, the round lines on the console) and once as it runs now
# (the packaged history section, --service).
#
# Run fast, with the settings in step: interval 0.1 instead of 1 (ten
# rounds a second, each round about 60 ms on the simulator), and every_s
# and commit_every_s a tenth of the packaged ones, so that a round, a saved
# record and a commit come in the same proportions as at interval 1. A
# figure per day is the run's bytes per round times 86,400 (the rounds of a
# day at interval 1). The kernel counts a page when it turns dirty, so that
# a page written again before it is written back counts once: every 3 s (30
# s of the service's time) the files are written back (sync --data), as
# the kernel's flusher does with its default 30 s expiry.
#
# Written bytes: write_bytes less cancelled_write_bytes of the runner
# (/proc/PID/io of a shell that waits for it: a child's counts go to the
# parent that reaps it). The event log's share is the growth of its file;
# the history's the rest. The journal's lines are the bytes the runner
# writes to standard output and error (through a FIFO, not counted as
# written): journald adds its own per line, not counted. The files go under
# the build directory (on the disk: a tmpfs counts no writes).
#
# usage: bench/service_write_bytes.sh [BUILD_DIR] [SECONDS]   (default 180 s a case)
#        SCENARIO=alarms bench/service_write_bytes.sh ...      (the meter's alarms changing)
set -eu
build=${1:-build/default}
seconds=${2:-180}
speed=10
host="$build/korvane-host"
[ -x "$host" ] || { echo "no $host: build first" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d "$build/service-write-bytes.XXXXXX")
dir=$(cd "$dir" && pwd)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/devices/meter-1/ini"
cp "$root/examples/mode1/device.json" "$dir/devices/meter-1/"
cp "$root/examples/mode1/ini/korvane.yaml" "$dir/devices/meter-1/ini/"

# The packaged site with its files in $dir, the interval and the history's
# periods divided by $speed. `before` is the site as it was packaged before
# the history section: history: PATH and every event.
site() {
  awk -v speed="$speed" -v dir="$dir" -v before="$1" -v scenario="${SCENARIO:-}" '
    /^interval:/ { print "interval: " 1 / speed; next }
    /^history:/ && before == "yes" { print "history: " dir "/history.db"; skip = 1; next }
    skip && /^  / { next }
    { skip = 0 }
    /^  path: .*history.db/ { print "  path: " dir "/history.db"; next }
    /^  every_s:/ { print "  every_s: " $2 / speed; next }
    /^  commit_every_s:/ { print "  commit_every_s: " $2 / speed; next }
    /^events:/ { print "events: " dir "/events.jsonl"; next }
    /^  - port: simulator/ && scenario != "" { print; print "    scenario: " scenario; next }
    { print }
  ' "$root/packaging/site.yaml" >"$dir/site.yaml"
}

# One run of korvane-host with `$@`: for $1 seconds then SIGTERM (the
# service's stop), or with 0 for one round. Prints its rounds, records
# kept, bytes written, event log bytes and journal bytes.
measure() {
  limit=$1
  shift
  rm -f "$dir"/history.db* "$dir/events.jsonl" "$dir/journal" "$dir/io" "$dir/fifo" "$dir/pid"
  mkfifo "$dir/fifo"
  cat "$dir/fifo" >"$dir/journal" &
  reader=$!
  [ "$limit" -gt 0 ] || set -- "$@" --rounds 1
  DIR="$dir" sh -c '
    "$@" >"$DIR/fifo" 2>&1 &
    pid=$!
    echo "$pid" >"$DIR/pid"
    wait "$pid" || true
    cat /proc/$$/io >"$DIR/io"
  ' sh "$host" --site "$dir/site.yaml" "$@" &
  shell=$!
  if [ "$limit" -gt 0 ]; then
    end=$(($(date +%s) + limit))
    while [ "$(date +%s)" -lt "$end" ]; do
      sleep 3
      for f in "$dir"/history.db "$dir"/history.db-wal "$dir"/history.db-shm "$dir/events.jsonl"; do
        [ ! -e "$f" ] || sync --data "$f" 2>/dev/null || true
      done
    done
    kill -TERM "$(cat "$dir/pid")"
  fi
  wait "$shell"
  wait "$reader"
  rounds=$(sed -n 's/^korvane-host: \([0-9]*\) rounds\{0,1\}, .*/\1/p' "$dir/journal" | tail -1)
  [ -n "$rounds" ] || { echo "no summary:" >&2; cat "$dir/journal" >&2; exit 1; }
  echo "$rounds" "$(sqlite3 "$dir/history.db" "select count(*) from history")" \
    "$(awk '/^write_bytes:/ { w = $2 } /^cancelled_write_bytes:/ { c = $2 } END { print w - c }' "$dir/io")" \
    "$(stat -c %s "$dir/events.jsonl" 2>/dev/null || echo 0)" "$(stat -c %s "$dir/journal")"
}

# A case: a run of one round (what a start and a stop cost) and a run of
# $seconds; the difference, per round, times the rounds of a day.
run() {
  name=$1
  shift
  once=$(measure 0 "$@")
  long=$(measure "$seconds" "$@")
  echo "$once $long" | awk -v name="$name" '{
    rounds = $6 - $1; records = $7 - $2; written = $8 - $3; events = $9 - $4; journal = $10 - $5
    day = 86400 / rounds / 1e6
    printf "%-7s %5d rounds, %4d records kept | MB per meter and day: history %7.1f, event log %6.1f, journal lines %5.2f, total %7.1f | a start and a stop: %d KB written\n",
      name, rounds, records, (written - events) * day, events * day, journal * day,
      (written + journal) * day, ($3 + $5) / 1024
  }'
}

echo "$seconds s a case at $speed rounds a second; a day is 86,400 rounds"
site yes
run before
site no
run after --service
