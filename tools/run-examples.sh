#!/bin/sh
# Runs vantrel-extract on the bundled example scenes (examples/*.json) and on real models from
# Debian's assimp-testmodels, with every channel; each run writes result.json, the .npy channel
# files, an OBJ, a binary glTF file and a preview picture into a folder of its own under OUT.
# Builds nothing.
#
# Usage: tools/run-examples.sh BUILD_DIR [OUT]      (OUT defaults to ./out)
# A materials file next to an input (examples/NAME.materials) becomes its material table; an input
# without one has its materials numbered by --auto-materials.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [OUT]" >&2
    exit 2
fi
build=$1
out=${2:-out}
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$build/tools/extract/vantrel-extract
plugin=$build/library/vantrel.so
for needed in "$tool" "$plugin"; do
    if [ ! -e "$needed" ]; then
        echo "$0: $needed is missing; build first (cmake --build $build)" >&2
        exit 1
    fi
done

# The models' folder of assimp-testmodels, wherever the package put it.
models=$(dpkg -L assimp-testmodels 2>/dev/null | grep '/OBJ/spider\.obj$' | sed 's|/OBJ/spider\.obj$||' | head -n 1 || true)
[ -n "$models" ] || models=/usr/share/assimp/models
if [ ! -e "$models/OBJ/spider.obj" ]; then
    echo "$0: no models of assimp-testmodels under $models (apt-get install assimp-testmodels)" >&2
    exit 1
fi

# extract NAME INPUT [MATERIALS]
extract() {
    name=$1
    input=$2
    table=${3:-}
    dir=$out/$name
    set -- --plugin "$plugin" --uvs --normals --colours --out "$dir" --obj "$dir/$name.obj" \
        --glb "$dir/$name.glb" --preview "$dir/$name.png"
    if [ -n "$table" ]; then
        set -- "$@" --materials "$table"
    else
        set -- "$@" --auto-materials  # the model's own materials, named and coloured as it gives them
    fi
    "$tool" "$@" "$input"
    echo
}

mkdir -p "$out"
for scene in "$here"/examples/*.json; do
    name=$(basename "$scene" .json)
    materials=$here/examples/$name.materials
    [ -e "$materials" ] || materials=
    extract "$name" "$scene" "$materials"
done
extract spider "$models/OBJ/spider.obj" "$here/examples/spider.materials"
extract engine "$models/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb"

echo "outputs in $(cd "$out" && pwd)"
