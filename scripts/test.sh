#!/usr/bin/env bash
# Every test of the project, in three builds:
#   build/release  Linux, Release
#   build/asan     Linux, AddressSanitizer + UndefinedBehaviorSanitizer
#   build/windows  Windows x86-64 cross build, its tests run under Wine
# Each build is configured, built and tested even when an earlier one failed; the script exits
# non-zero if any step of any build failed.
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
broken=()

# Adds the counts of ctest's summary line ("N% tests passed, F tests failed out of T").
count_tests() {
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  [ -n "$summary" ] || return 0
  local failures total
  failures=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  passed=$((passed + total - failures))
  failed=$((failed + failures))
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
    local extra=()
    if [ "$preset" = windows ]; then
      # A test program whose Wine process loses its server (one that was just shutting down) is
      # tried once more; a real failure fails both times. A server kept alive for the whole run
      # would not do: the Wine services it starts hold the test's output open, and ctest waits.
      extra=(--repeat until-pass:2)
    fi
    ctest --preset "$preset" --parallel "$jobs" --timeout 600 "${extra[@]}" 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || broken+=("$preset (tests)")
    count_tests "$log"
  fi
  echo "=== $preset: $((SECONDS - started)) s"
  rm -f "$log" "$log.configure"
}

# Ends the Wine server of the Windows tests instead of leaving it to time out on its own.
stop_wine() {
  local server
  server=$(command -v wineserver || true)
  [ -n "$server" ] || server=/usr/lib/wine/wineserver
  [ -x "$server" ] && [ -d build/windows/wineprefix ] || return 0
  WINEPREFIX="$PWD/build/windows/wineprefix" "$server" -k 2>/dev/null || true
}

run_build release
run_build asan
run_build windows
stop_wine

if [ ${#broken[@]} -ne 0 ]; then
  echo "FAILED: ${broken[*]}"
fi
echo "total: $passed passed, $failed failed"
[ ${#broken[@]} -eq 0 ]
