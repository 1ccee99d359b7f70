#!/bin/sh
# Runs vantrel-extract with every channel and --auto-materials over every model file of Debian's
# assimp-testmodels (pictures, buffers and other side files left out), writing a .glb each into
# OUT/N/, then the Khronos glTF validator (tests/tools/validator, installed by
# scripts/install-deps.sh) over every .glb written. Prints the files read, the files written, and
# the validator's errors and warnings in total; exits 1 when any file has an error. Builds nothing.
#
# Usage: tools/validate-models.sh BUILD_DIR [OUT]      (OUT defaults to ./out/validate)
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [OUT]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$1/tools/extract/vantrel-extract
plugin=$1/library/vantrel.so
out=${2:-out/validate}
validator=$here/tests/tools/validator
for needed in "$tool" "$plugin" "$validator/node_modules/gltf-validator/package.json"; do
    if [ ! -e "$needed" ]; then
        echo "$0: $needed is missing (build first; bash scripts/install-deps.sh installs the validator)" >&2
        exit 1
    fi
done
models=$(dpkg -L assimp-testmodels 2>/dev/null | grep '/OBJ/spider\.obj$' | sed 's|/OBJ/spider\.obj$||' | head -n 1 || true)
[ -n "$models" ] || models=/usr/share/assimp/models

rm -rf "$out"
mkdir -p "$out"
(cd "$models" && find . -type f | grep -viE '\.(png|jpg|jpeg|bmp|tga|dds|bin|raw|txt|md|glsl|vert|frag|mtl|material|xml|uc)$' |
    sort) >"$out/models.txt"
# One line per model, "N PATH"; four at a time, each with the default import time limit.
export out tool plugin models
awk '{ print NR " " $0 }' "$out/models.txt" | xargs -d '\n' -P 4 -I LINE sh -c '
    n=${1%% *}
    mkdir -p "$out/$n"
    "$tool" --plugin "$plugin" --uvs --normals --colours --auto-materials --out "$out/$n" --glb m.glb \
        "$models/${1#* }" >"$out/$n/stdout" 2>"$out/$n/stderr" || true' sh LINE
find "$out" -name m.glb | sort >"$out/written.txt"
xargs -n 50 node "$validator/validate.js" <"$out/written.txt" >"$out/validator.jsonl"
node -e '
const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map(JSON.parse);
const sum = (key) => lines.reduce((total, r) => total + r[key], 0);
const failed = lines.filter((r) => r.errors > 0);
console.log(`models read ${process.argv[2]}, .glb written ${lines.length}, files with errors ${failed.length}, ` +
            `errors ${sum("errors")}, warnings ${sum("warnings")}, infos ${sum("infos")}, hints ${sum("hints")}`);
for (const r of failed) console.log(`  ${r.file}: ${r.messages.map((m) => m.code).join(", ")}`);
process.exit(failed.length > 0 ? 1 : 0);
' "$out/validator.jsonl" "$(wc -l <"$out/models.txt")"
