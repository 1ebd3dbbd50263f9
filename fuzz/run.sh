#!/bin/sh
# Runs every harness: first each kept reproducer once, then a bounded fuzzing
# run from the seeds. Fails on any finding.
#   fuzz/run.sh BUILD_DIR SECONDS [HARNESS...]
set -e
BUILD=$(cd "$1" && pwd)
SECONDS_EACH=${2:-20}
shift 2 || true
HARNESSES=${*:-"config image machine_file run nv_run nv_rom capture rehearse mkrom_like"}
HERE=$(cd "$(dirname "$0")" && pwd)
SEEDS=$BUILD/fuzz-seeds
rm -rf "$SEEDS"
"$BUILD/fuzz_make_seeds" "$HERE/.." "$SEEDS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=""
for h in $HARNESSES; do
  bin=$BUILD/fuzz_$h
  corpus=$BUILD/fuzz-corpus/$h
  findings=$BUILD/fuzz-findings/$h
  log=$BUILD/fuzz-$h.log
  mkdir -p "$corpus" "$findings"
  dict=$HERE/dict/rom.dict
  case $h in nv_* | mkrom_like) dict=$HERE/dict/nv.dict ;; esac
  [ -f "$HERE/dict/$h.dict" ] && dict=$HERE/dict/$h.dict
  set -- "$SEEDS/$h"
  [ -d "$HERE/seeds/$h" ] && set -- "$@" "$HERE/seeds/$h"
  # kept reproducers of mended faults (open/ holds those of faults not mended yet)
  kept=$(find "$HERE/regressions/$h" -maxdepth 1 -type f 2>/dev/null | sort)
  if [ -n "$kept" ]; then
    # shellcheck disable=SC2086
    if ! "$bin" -runs=0 $kept >"$log" 2>&1; then
      echo "fuzz $h: a kept reproducer fails (see $log)"
      failed="$failed $h"
      continue
    fi
  fi
  if "$bin" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
       -dict="$dict" -artifact_prefix="$findings/" "$corpus" "$@" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
    echo "fuzz $h: ${runs:-?} runs, $cov, nothing found"
  else
    echo "fuzz $h: FINDING (reproducer in $findings, log $log)"
    grep -E '^==[0-9]+==|^==== property|SUMMARY' "$log" | head -n 5 || true
    failed="$failed $h"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed"
  exit 1
fi
