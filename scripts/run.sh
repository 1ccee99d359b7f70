#!/usr/bin/env bash
# The main job: installs what it needs, builds the plug-in and the extraction tool (Release, no
# tests and no benchmarks: build/run) and runs the tool.
#   bash scripts/run.sh [-j N]    N: build jobs (default: every core)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs="$(nproc)"
while [ $# -gt 0 ]; do
    case "$1" in
        -j|--jobs) jobs="${2:-}"; shift 2 || { echo "run.sh: $1 needs a number" >&2; exit 2; } ;;
        -j*) jobs="${1#-j}"; shift ;;
        --jobs=*) jobs="${1#--jobs=}"; shift ;;
        *) echo "run.sh: unknown argument $1 (usage: bash scripts/run.sh [-j N])" >&2; exit 2 ;;
    esac
done
case "$jobs" in
    ''|*[!0-9]*|0) echo "run.sh: -j wants a number of jobs of 1 or more, not '$jobs'" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh run
cmake --preset run
cmake --build --preset run --parallel "$jobs"

# The extraction tool on the bundled example scene and on real models from assimp-testmodels; the
# outputs (result.json, one .npy per channel, an OBJ, a .glb and a preview PNG per run) land in out/.
bash tools/run-examples.sh build/run out
