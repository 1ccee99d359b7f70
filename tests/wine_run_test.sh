#!/bin/sh
# cmake/wine-run.sh against a stand-in for Wine that behaves as told on each attempt: the program
# is run again only when Wine failed under it before the program's end, never when it failed.
#   wine_run_test.sh PATH/TO/wine-run.sh
set -u
runner=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
marker='[ program ran to its end ]'

# The stand-in: attempt N does what the Nth word of $PLAN says.
cat >"$work/wine" <<'STANDIN'
#!/bin/sh
count=$(($(cat "$STATE" 2>/dev/null || echo 0) + 1))
echo "$count" >"$STATE"
set -- $PLAN
shift $((count - 1))
case $1 in
    pass) printf 'line\r\n[  PASSED  ] 1 test.\r\n[ program ran to its end ]\r\n'; exit 0 ;;
    gone) printf '[ RUN      ] Suite.Case\r\n'; exit 0 ;;
    lost) printf '[ RUN      ] Suite.Case\r\n'; echo 'wine client error:2c: read: Connection reset by peer' >&2; exit 1 ;;
    failed) printf '[  FAILED  ] Suite.Case\r\n'; echo 'wine client error:2c: write: Broken pipe' >&2; exit 1 ;;
    crash) printf '[ RUN      ] Suite.Case\r\n'; exit 3 ;;
    silent) exit 1 ;;
esac
STANDIN
chmod +x "$work/wine"

failures=0
# name | what Wine does on each attempt | exit status | attempts
while IFS='|' read -r name plan expected attempts; do
    rm -f "$work/state"
    STATE=$work/state PLAN=$plan sh "$runner" "$work/wine" program.exe --gtest_filter=Suite.Case \
        >"$work/out" 2>"$work/err"
    status=$?
    ran=$(cat "$work/state" 2>/dev/null || echo 0)
    if [ "$status" -ne "$expected" ] || [ "$ran" -ne "$attempts" ]; then
        echo "FAILED $name: exit $status after $ran attempts, expected exit $expected after $attempts"
        sed 's/^/    stderr: /' "$work/err"
        failures=$((failures + 1))
    fi
    if grep -q "$(printf '\r')" "$work/out" || grep -qxF "$marker" "$work/out"; then
        echo "FAILED $name: carriage returns or the end line passed on"
        failures=$((failures + 1))
    fi
done <<'CASES'
a pass|pass|0|1
the server gone without a word, then a pass|gone pass|0|2
Wine's error line, then a pass|lost pass|0|2
Wine failing every time|gone lost gone|1|3
a failed test beside Wine's error line|failed pass|1|1
a crash, no word from Wine|crash pass|3|1
not a line from the program, then a pass|silent pass|0|2
not a line from the program every time|silent silent silent|1|3
CASES

[ "$failures" -eq 0 ] && echo "wine-run.sh: all cases behave"
[ "$failures" -eq 0 ]
