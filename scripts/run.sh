#!/usr/bin/env bash
# The main job: installs the dependencies, builds the Release tree and runs the extraction tool.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh run
cmake --preset release
cmake --build --preset release --parallel "$(nproc)"

# The extraction tool on the bundled example scene and on real models from assimp-testmodels; the
# outputs (result.json, one .npy per channel, an OBJ, a .glb and a preview PNG per run) land in out/.
bash tools/run-examples.sh build/release out
echo "outputs written to $(pwd)/out"
