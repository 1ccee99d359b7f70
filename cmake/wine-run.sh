#!/bin/sh
# Runs a Windows test program under Wine: the emulator of the Windows build's tests.
#   wine-run.sh WINE PROGRAM [ARGS...]      (WINEPREFIX and the like come from the environment)
# Passes on the program's output (without the carriage returns of Windows line ends) and its exit
# status. The program is run again, at most twice, only when Wine itself failed under it: the
# process lost its server - it then ends at once, with status 0 and no word, or with Wine's own
# error lines - before the program reached its end (the last line of tests/gtest_main.cpp), or
# Wine never started it (a failure without a single line from the program). A program that
# failed, crashed or reported a failed test is never run again: that stands.
wine=$1
shift
marker='[ program ran to its end ]'
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT

wine_failed() {
    grep -qxF "$marker" "$out" && return 1
    grep -q '^\[  FAILED  \]' "$out" && return 1
    [ "$status" -eq 0 ] && return 0
    # Not a line from the program, which prints its header before anything else: Wine never
    # started it. (A program that crashes before its first line does so every time, and stands
    # after the third attempt.)
    [ -s "$out" ] || return 0
    grep -q -e '^wine client error' -e '^wine: .*wineserver' -e '^wineserver: ' "$err"
}

attempt=1
while :; do
    # The output goes to files, not to the caller's pipes: Wine's server and services, started by
    # the first program, would hold those open and keep the caller waiting long after the end.
    "$wine" "$@" </dev/null >"$out" 2>"$err"
    status=$?
    tr -d '\r' <"$out" >"$out.lf" && mv "$out.lf" "$out"
    if ! wine_failed; then
        break
    fi
    if [ "$attempt" -ge 3 ]; then
        echo "wine-run.sh: Wine failed under $1 three times (exit $status), the program never ran to its end" >&2
        status=1
        break
    fi
    echo "wine-run.sh: Wine failed under $1 (exit $status) before the program's end; running it again" >&2
    attempt=$((attempt + 1))
done
grep -vxF "$marker" "$out"
cat "$err" >&2
exit "$status"
