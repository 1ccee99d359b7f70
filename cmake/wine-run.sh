#!/bin/sh
# Runs a Windows program under Wine: the emulator of the Windows build's tests.
#   wine-run.sh WINE PROGRAM [ARGS...]      (WINEPREFIX and the like come from the environment)
# Passes on the program's output (without the carriage returns of Windows line ends) and its exit
# status. Only when Wine itself fails - the process loses its server or cannot reach one, which
# shows as Wine's own error lines - is the program run again, at most twice. A program that ran
# and failed is never run again: its failure stands.
wine=$1
shift
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT

# Wine's own messages for a lost or unreachable server; a failed GoogleTest assertion is the
# program's failure, whatever Wine said besides.
wine_failed() {
    grep -q -e '^wine client error' -e '^wine: .*wineserver' -e '^wineserver: ' "$err" &&
        ! grep -q '^\[  FAILED  \]' "$out"
}

attempt=1
while :; do
    # The output goes to files, not to the caller's pipes: Wine's server and services, started by
    # the first program, would hold those open and keep the caller waiting long after the end.
    "$wine" "$@" </dev/null >"$out" 2>"$err"
    status=$?
    if [ "$attempt" -ge 3 ] || ! wine_failed; then
        break
    fi
    echo "wine-run.sh: Wine failed (exit $status) running $1; running it again:" >&2
    grep -e '^wine' "$err" | head -n 5 >&2
    attempt=$((attempt + 1))
done
tr -d '\r' <"$out"
cat "$err" >&2
exit "$status"
