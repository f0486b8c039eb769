#!/bin/sh
# Runs each fuzz target for a bounded time on a copy of its committed seed corpus, prints its
# figures and exits non-zero when one of them finds a crash, a leak, a time-out or a failed check.
#   fuzz/run.sh BUILD_DIR SECONDS [extra libFuzzer flags...]
# What a run finds (new inputs, crash-* reproducers, its log) stays in BUILD_DIR/fuzz-runs/<target>.
set -u
build=$1
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
status=0
printf '%-16s %9s %8s %6s %6s %7s %s\n' target execs exec/s cov ft corpus result
for target in transport_input com_ioctl registry_values reg_import telnet_codec rfc2217_session; do
  work=$build/fuzz-runs/$target
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$src/corpus/$target"/* "$work/corpus/"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$src/lsan.supp} \
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$work/" "$@" "$work/corpus" >"$work/log" 2>&1
  rc=$?
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (exit $rc): see $work/log"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
  last=$(grep -E '^#[0-9]+.*cov: ' "$work/log" | tail -1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\).*/\1/p')
  printf '%-16s %9s %8s %6s %6s %7s %s\n' "$target" "${execs:--}" "${rate:--}" "${cov:--}" "${ft:--}" \
    "${corp:--}" "$result"
  [ $rc -ne 0 ] && grep -m 3 -E 'ERROR|fuzz target|fuzz_[a-z_]*:|runtime error|SUMMARY' "$work/log"
done
exit $status
