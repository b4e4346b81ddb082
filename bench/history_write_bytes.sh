#!/bin/sh
# Bytes the history database makes the device write, per record and per
# meter and day, with and without a commit window and at a size bound. The
# files go in a fresh directory under the build directory (on the disk: a
# tmpfs counts no writes). usage: bench/history_write_bytes.sh [BUILD_DIR]
set -eu
build=${1:-build/default}
dir=$(mktemp -d "$build/history-write-bytes.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/bench/korvane_history_write_bytes" "$dir"
