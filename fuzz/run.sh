#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build over their seed corpora for a bounded time each:
#   bash fuzz/run.sh BUILD_DIR SECONDS [TARGET ...]
# (targets: scene_file caller_strings options tool_run model_run kernels host_data client_threads)
# New inputs the run finds go to a scratch corpus (FUZZ_CORPUS_DIR, default a temporary folder
# removed afterwards) and fuzz/corpus is only read, never written; a crash leaves its input in
# BUILD_DIR/fuzz-artifacts/. FUZZ_JOBS=N runs N fuzzing processes per target (default 1).
# client_threads is no libFuzzer target but fuzz/client_threads.py, seeded random cases of the
# Python client under two threads, run under the build's sanitizers; its cases count as runs.
# The last line counts the targets: "fuzz targets: P passed, F failed"; non-zero if any failed.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:?seconds per target}
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(scene_file caller_strings options tool_run model_run kernels host_data client_threads)
jobs=${FUZZ_JOBS:-1}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
scratch_root=${FUZZ_CORPUS_DIR:-}
cleanup=""
if [ -z "$scratch_root" ]; then
  scratch_root=$(mktemp -d)
  cleanup=$scratch_root
fi

# The Python client through the build's plug-in and stand-in host, by Debian's Python: the
# sanitizer runtime is loaded ahead of the interpreter, which is not instrumented, and leaks of
# the interpreter's own are not reported. Each process starts from a seed of its own.
run_client_threads() {
  local asan pids=() k status=0
  asan=$(clang++-14 -print-file-name=libclang_rt.asan-x86_64.so)
  for ((k = 0; k < jobs; k++)); do
    LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      PYTHONPATH="$here/../python" PYTHONDONTWRITEBYTECODE=1 \
      /usr/bin/python3 "$here/client_threads.py" --plugin "$build/library/vantrel.so" \
      --standin "$build/standin/capi/libvantrel_standin_c.so" --seconds "$seconds" "$here/corpus/client_threads" &
    pids+=($!)
  done
  for k in "${pids[@]}"; do wait "$k" || status=1; done
  return $status
}

passed=0
failed=0
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  scratch="$scratch_root/$target"
  mkdir -p "$scratch"
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -artifact_prefix="$artifacts/$target-"
           -print_final_stats=1)
  [ -f "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
  [ "$jobs" -gt 1 ] && options+=(-jobs="$jobs" -workers="$jobs")
  log="$scratch_root/$target.log"
  echo "--- fuzz_$target: $seconds s"
  if [ "$target" = client_threads ]; then
    (cd "$scratch_root" && run_client_threads) >"$log" 2>&1
  else
    # model_run forks an import process per run: a smaller quarantine keeps the copy cheap.
    quarantine=""
    [ "$target" = model_run ] && quarantine="quarantine_size_mb=32"
    (cd "$scratch_root" && ASAN_OPTIONS="${quarantine}${quarantine:+:}${ASAN_OPTIONS:-}" \
      "$program" "${options[@]}" "$scratch" "$here/corpus/$target") >"$log" 2>&1
  fi
  status=$?
  # With -jobs the findings are in the jobs' own logs.
  for job_log in "$scratch_root"/fuzz-*.log; do
    [ -f "$job_log" ] && cat "$job_log" >>"$log" && rm -f "$job_log"
  done
  grep -E '^stat::number_of_executed_units' "$log" | awk -v t="$target" '{n += $2} END {print "fuzz_" t ": " n " runs"}'
  if [ $status -ne 0 ] || grep -qE '^==[0-9]+==ERROR|runtime error|deadly signal|Fault|FAILURE' "$log"; then
    failed=$((failed + 1))
    tail -n 40 "$log"
    echo "fuzz_$target FAILED (inputs in $artifacts)"
  else
    passed=$((passed + 1))
  fi
done
[ -z "$cleanup" ] || rm -rf "$cleanup"
echo "fuzz targets: $passed passed, $failed failed"
[ $failed -eq 0 ]
