#!/usr/bin/env bash
# Every test of the project, in four builds and a short fuzzing run:
#   build/release  Linux, Release
#   build/asan     Linux, AddressSanitizer + UndefinedBehaviorSanitizer
#   build/clang    Linux, Release built by Clang
#   build/fuzz     Linux, clang: the libFuzzer targets of fuzz/, 20 s each over their seed corpora
#   build/windows  Windows x86-64 cross build, its tests run under Wine
# On a processor without AVX-512, the release build's unit and host tests also run on an emulated
# AVX-512 core (tests/emulated/run_avx512.sh), beside the other builds. Before the builds it checks
# the layout of the C and C++ files (scripts/check-format.sh), one test.
# Each build is configured, built and tested even when an earlier one failed; the script exits
# non-zero if any step of any build failed. Every GoogleTest and Python test case is a ctest test
# of its own, so the last line counts test cases (and one per whole-program shuffled run of a
# GoogleTest program, see run_whole_programs).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh test || exit 1

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Wine runs headless and quiet; its prefix lives in the build tree (cmake/VantrelWine.cmake).
export WINEDEBUG=-all
unset DISPLAY

passed=0
failed=0
skipped=0
broken=()

# Adds the counts of a ctest run, whose tests are test cases: ctest's summary line ("N% tests
# passed, F tests failed out of T") counts a skipped case as passed, so the skipped ones listed
# under "The following tests did not run:" are taken out of the passed.
count_tests() {
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  [ -n "$summary" ] || return 0
  local failures total skips
  failures=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  skips=$(grep -cE '^\s+[0-9]+ - .* \(Skipped\)$' "$1")
  passed=$((passed + total - failures - skips))
  failed=$((failed + failures))
  skipped=$((skipped + skips))
}

# Each GoogleTest program of a Linux build run once more as a whole, its cases shuffled (ctest runs
# each case alone): a case that leans on state an earlier one left, or leaves state that breaks a
# later one, fails here. Its random seed is printed so that a failing order can be run again with
# --gtest_shuffle --gtest_random_seed=SEED. Each program counts as one test.
run_whole_programs() {
  local preset=$1 program seed out
  seed=$(( (RANDOM % 9999) + 1 ))
  for program in build/"$preset"/tests/unit_tests build/"$preset"/tests/host_tests \
                 build/"$preset"/tests/scenefiles/scenefile_tests build/"$preset"/tests/windows/pe_image_tests; do
    [ -x "$program" ] || continue
    out=$(mktemp)
    if "$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 >"$out" 2>&1; then
      passed=$((passed + 1))
      echo "whole program, shuffled (seed $seed): $program passed"
    else
      failed=$((failed + 1))
      broken+=("$preset (whole $(basename "$program"), seed $seed)")
      tail -n 40 "$out"
      echo "whole program, shuffled (seed $seed): $program FAILED"
    fi
    rm -f "$out"
  done
}

run_build() {
  local preset=$1 log
  log=$(mktemp)
  local started=$SECONDS
  echo "=== $preset: configure, build, test"
  if ! cmake --preset "$preset" >"$log.configure" 2>&1; then
    cat "$log.configure"
    broken+=("$preset (configure)")
  elif ! cmake --build --preset "$preset" --parallel "$jobs"; then
    broken+=("$preset (build)")
  else
    # No retry here: under Wine, cmake/wine-run.sh runs a test again only when Wine itself
    # failed, and a test that fails now and then must show as failed.
    [ "$preset" = windows ] && start_wine
    ctest --preset "$preset" --parallel "$jobs" --timeout 600 --no-tests=error 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || broken+=("$preset (tests)")
    count_tests "$log"
    [ "$preset" = windows ] || run_whole_programs "$preset"
  fi
  echo "=== $preset: $((SECONDS - started)) s"
  rm -f "$log" "$log.configure"
}

# The fuzz targets (clang, ASan + UBSan), each run briefly over its seed corpus (fuzz/run.sh).
run_fuzz() {
  local started=$SECONDS log
  log=$(mktemp)
  echo "=== fuzz: configure, build, 20 s per target"
  if ! cmake --preset fuzz >"$log" 2>&1; then
    cat "$log"
    broken+=("fuzz (configure)")
  elif ! cmake --build --preset fuzz --parallel "$jobs"; then
    broken+=("fuzz (build)")
  else
    bash fuzz/run.sh build/fuzz 20 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || broken+=("fuzz (tests)")
    local fuzz_passed fuzz_failed
    fuzz_passed=$(sed -nE 's/^fuzz targets: ([0-9]+) passed.*/\1/p' "$log" | tail -n 1)
    fuzz_failed=$(sed -nE 's/^fuzz targets: [0-9]+ passed, ([0-9]+) failed.*/\1/p' "$log" | tail -n 1)
    # No summary line means the run itself broke: that counts as a failure, not as nothing.
    [ -n "$fuzz_passed" ] || broken+=("fuzz (no summary)")
    passed=$((passed + ${fuzz_passed:-0}))
    failed=$((failed + ${fuzz_failed:-0}))
  fi
  echo "=== fuzz: $((SECONDS - started)) s"
  rm -f "$log"
}

# One Wine server for the whole Windows run, so that test cases starting one after another do not
# race a server that is shutting down; ended afterwards instead of left to time out on its own
# (and gone half a minute after its last program should this script be stopped).
wine_server() {
  local server
  server=$(command -v wineserver || true)
  [ -n "$server" ] || server=/usr/lib/wine/wineserver
  [ -x "$server" ] && [ -d build/windows/wineprefix ] || return 0
  WINEPREFIX="$PWD/build/windows/wineprefix" "$server" "$@" </dev/null >/dev/null 2>&1 || true
}
start_wine() { wine_server -p30; }
stop_wine() { wine_server -k; }

# On a processor that lacks AVX-512 the width-avx512 cases can only skip, so the AVX-512 forms run
# on an emulated core instead: in the background, one core, while the other builds go on.
emulated_log=""
emulated_pid=""
start_emulated() {
  grep -qw avx512f /proc/cpuinfo && return 0
  [ -x build/release/tests/unit_tests ] || return 0
  emulated_log=$(mktemp)
  echo "=== emulated avx512: started in the background (tests/emulated/run_avx512.sh)"
  bash tests/emulated/run_avx512.sh build/release >"$emulated_log" 2>&1 &
  emulated_pid=$!
}
finish_emulated() {
  [ -n "$emulated_pid" ] || return 0
  local status
  wait "$emulated_pid"
  status=$?
  echo "=== emulated avx512"
  cat "$emulated_log"
  local counts
  counts=$(sed -nE 's/^emulated avx512: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$/\1 \2 \3/p' "$emulated_log" | tail -n 1)
  if [ "$status" -eq 77 ]; then
    skipped=$((skipped + 1))  # this machine cannot emulate: said in the log above
  elif [ -n "$counts" ]; then
    read -r p f s <<<"$counts"
    passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
    [ "$status" -eq 0 ] || broken+=("emulated avx512 (tests)")
  else
    failed=$((failed + 1))
    broken+=("emulated avx512 (tests)")
  fi
  rm -f "$emulated_log"
}

# The C and C++ files as .clang-format lays them out (scripts/check-format.sh names the files that
# are not), counted as one test.
run_format_check() {
  echo "=== format: the C and C++ files against .clang-format"
  if bash scripts/check-format.sh; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    broken+=("format (tests)")
  fi
}

run_format_check
run_build release
start_emulated
run_build asan
run_build clang
run_fuzz
run_build windows
stop_wine
finish_emulated

# The last line: test cases over all builds, and the builds whose tests could not run at all.
if [ ${#broken[@]} -ne 0 ]; then
  echo "FAILED: ${broken[*]}"
fi
summary="total: $passed passed, $failed failed"
[ "$skipped" -eq 0 ] || summary+=", $skipped skipped"
summary+=" (test cases)"
unbuilt=()
for step in "${broken[@]}"; do
  [[ $step == *"(tests)" ]] || unbuilt+=("$step")
done
[ ${#unbuilt[@]} -eq 0 ] || summary+="; no tests run in: ${unbuilt[*]}"
echo "$summary"
[ ${#broken[@]} -eq 0 ]
