#!/usr/bin/env bash
# The main job: installs what it needs, builds the plug-in and the extraction tool (Release, no
# tests and no benchmarks: build/run) and runs the tool.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh run
cmake --preset run
cmake --build --preset run --parallel "$(nproc)"

# The extraction tool on the bundled example scene and on real models from assimp-testmodels; the
# outputs (result.json, one .npy per channel, an OBJ, a .glb and a preview PNG per run) land in out/.
bash tools/run-examples.sh build/run out
echo "outputs written to $(pwd)/out"
