#!/bin/sh
# Runs each fuzz target for a bounded time on a copy of its committed seed corpus, prints its
# figures and exits non-zero when one of them finds a crash, a leak, a time-out or a failed check.
#   fuzz/run.sh BUILD_DIR SECONDS [extra libFuzzer flags...]
# What a run finds (new inputs, crash-* reproducers, its log) stays in BUILD_DIR/fuzz-runs/<target>.
# FUZZ_JOBS targets run at a time (default 1); each runs on one core for SECONDS either way, and
# their lines are printed in the same order.
set -u
build=$1
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
jobs=${FUZZ_JOBS:-1}
targets="transport_input com_ioctl registry_values reg_import telnet_codec rfc2217_session"

# One target's run; its line of figures (and the first lines of a failure) go to $work/result.
run_one() {
  target=$1
  shift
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
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
  last=$(grep -E '^#[0-9]+.*cov: ' "$work/log" | tail -1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\).*/\1/p')
  {
    printf '%-16s %9s %8s %6s %6s %7s %s\n' "$target" "${execs:--}" "${rate:--}" "${cov:--}" "${ft:--}" \
      "${corp:--}" "$result"
    [ $rc -ne 0 ] && grep -m 3 -E 'ERROR|fuzz target|fuzz_[a-z_]*:|runtime error|SUMMARY' "$work/log"
  } >"$work/result"
  return $rc
}

running=0
for target in $targets; do
  run_one "$target" "$@" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

status=0
printf '%-16s %9s %8s %6s %6s %7s %s\n' target execs exec/s cov ft corpus result
for target in $targets; do
  result=$build/fuzz-runs/$target/result
  if [ -f "$result" ]; then
    cat "$result"
    grep -q ' FAILED (exit ' "$result" && status=1
  else
    printf '%-16s did not finish its run\n' "$target"
    status=1
  fi
done
exit $status
