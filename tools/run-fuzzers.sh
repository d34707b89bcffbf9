#!/usr/bin/env bash
# Runs every fuzz_* program of a fuzz build at once for the given seconds, each
# from its seed corpus (libs/*/fuzz/corpus/<name>/); fails on any crash or report.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=()
names=()
for program in $(find "$build" -maxdepth 3 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$program")
  name=${name#fuzz_}
  mkdir -p "$work/$name"
  seeds=$(find "$here/libs" "$here/apps" -type d -path "*/fuzz/corpus/$name" | head -n1)
  (cd "$work" && "$program" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      "$work/$name" ${seeds:+"$seeds"} >"$work/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz target ${names[$i]} failed:" >&2
    tail -n 60 "$work/${names[$i]}.log" >&2
    failed=1
  else
    echo "fuzz target ${names[$i]}: no findings in ${seconds}s"
  fi
done
exit $failed
