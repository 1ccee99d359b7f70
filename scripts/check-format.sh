#!/usr/bin/env bash
# Checks that the C and C++ files are laid out as .clang-format says, with clang-format 14.
#   bash scripts/check-format.sh           every tracked .c, .cpp, .h and .inc file
#   bash scripts/check-format.sh FILE...   only these
#   bash scripts/check-format.sh --fix     formats the files in place instead
# Exits 0 when every file is formatted, 1 naming the files that are not, 2 when it cannot check
# (no clang-format 14, a .clang-format it cannot read). Other versions of clang-format lay some
# code out differently, so only 14 is used: $CLANG_FORMAT, else clang-format-14, else clang-format
# if it is version 14. Only tracked files are checked: what the build generates lives under build/,
# and a template such as tools/extract/preview_script.h.in is no C++ file.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fix=false
if [ "${1:-}" = --fix ]; then
  fix=true
  shift
fi
case "${1:-}" in
  -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
  -*) echo "usage: check-format.sh [--fix] [FILE...]" >&2; exit 2 ;;
esac

# The clang-format to use, or nothing when there is no version 14.
find_clang_format() {
  local candidate
  for candidate in "${CLANG_FORMAT:-}" clang-format-14 clang-format; do
    [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1 || continue
    if "$candidate" --version 2>/dev/null | grep -qE 'clang-format version 14\.'; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

if ! clang_format=$(find_clang_format); then
  echo "check-format: needs clang-format 14 (Debian package clang-format-14, installed by scripts/install-deps.sh)" >&2
  exit 2
fi
if ! "$clang_format" --style=file --dump-config >/dev/null; then
  echo "check-format: $clang_format cannot read .clang-format" >&2
  exit 2
fi

files=()
if [ $# -gt 0 ]; then
  for file in "$@"; do
    [ -f "$file" ] || { echo "check-format: no file $file" >&2; exit 2; }
  done
  files=("$@")
else
  # Tracked files still present (one deleted but not yet committed is left out).
  mapfile -t files < <(git ls-files -z -- '*.c' '*.cpp' '*.h' '*.inc' |
    xargs -0 -r sh -c 'for f; do [ -f "$f" ] && echo "$f"; done' sh)
  if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no tracked C or C++ files found (is this a git checkout?)" >&2
    exit 2
  fi
fi

if $fix; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$clang_format" -i --style=file || exit 2
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

# One clang-format per file, so that each file that is not formatted is named once.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -I{} sh -c '"$1" --dry-run --Werror --style=file "$2" >/dev/null 2>&1 || echo "$2"' \
    sh "$clang_format" {} | sort)

if [ ${#unformatted[@]} -eq 0 ]; then
  echo "check-format: all ${#files[@]} files are formatted"
  exit 0
fi
echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not formatted as .clang-format says:"
printf '  %s\n' "${unformatted[@]}"
echo "check-format: \`$clang_format FILE | diff FILE -\` shows what differs; \`bash scripts/check-format.sh --fix\`"
echo "  formats the files (\`git clang-format\` only the lines you changed); a table laid out by hand"
echo "  goes between // clang-format off and // clang-format on"
exit 1
