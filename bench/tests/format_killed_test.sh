#!/usr/bin/env bash
# bench_format killed while it formats on its loop devices leaves none of
# them behind: they detach once their last user is gone.
#
#   format_killed_test.sh BENCH_FORMAT FOLDER
#
# Exit status 77 (skipped) without root or the loop driver.
set -u

bench=$1
mkdir -p "$2"
dir=$(realpath "$2")
rm -rf "${dir:?}"/*

if [ "$(id -u)" != 0 ] || [ ! -e /dev/loop-control ]; then
  echo "needs root and the loop driver"
  exit 77
fi

# A loop device over one of the files in the folder (deleted ones included).
attached() {
  local file
  for file in /sys/block/loop*/loop/backing_file; do
    [ -r "$file" ] && grep -q "^$dir/" "$file" 2>/dev/null && return 0
  done
  return 1
}

# 2 TiB: the loop devices come first and their formats take seconds.
"$bench" --dir "$dir" 2T >"$dir/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 1000); do
  attached && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.01
done
if ! attached; then
  wait "$pid"
  if grep -q "loop device: skipped" "$dir/out.txt"; then
    cat "$dir/out.txt"
    exit 77
  fi
  echo "bench_format never attached a loop device:"
  cat "$dir/out.txt"
  exit 1
fi

kill -KILL "$pid"
wait "$pid" 2>/dev/null
# mkfs.fat, when it was running, finishes on its own and lets go then.
for _ in $(seq 1 600); do
  if ! attached; then
    rm -rf "${dir:?}"/*
    exit 0
  fi
  sleep 0.1
done
echo "loop devices left behind:"
grep -H "^$dir/" /sys/block/loop*/loop/backing_file
exit 1
