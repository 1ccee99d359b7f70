#!/usr/bin/env bash
# The main job: installs the dependencies, builds the Release tree and runs the extraction tool.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --parallel "$(nproc)"

tool=build/release/tools/vantrel-extract
if [ -x "$tool" ]; then
  exec "$tool" "$@"
fi
echo "built (no $tool yet):"
find build/release -maxdepth 3 -type f \( -name '*.so' -o -perm -u+x \) ! -path '*/CMakeFiles/*' | sort
