"""Draws a model of one concave face two ways: fanned from its first corner, as model import
split faces of five or more corners before, and as the triangles the import makes of it now
(assimp's triangulation). Each panel gives the triangles' area beside the face's own.

    /usr/bin/python3 tools/draw_concave_polygon.py [TOOL [MODEL [OUT.png]]]

TOOL defaults to build/run/tools/extract/vantrel-extract (bash scripts/run.sh builds it), MODEL to
Debian's assimp-testmodels Collada/ConcavePolygon.dae, OUT.png to docs/concave-polygon.png. The
tool runs with --no-weld, so that the points are the face's corners in order (assimp gives a
Collada face a vertex per corner), from which the fan is made.
"""

import os
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def extract(tool, model):
    """(points, triangles) of the model: the positions and the import's polygons as triangles."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([tool, "--no-weld", "--out", out, model], check=True, stdout=subprocess.DEVNULL)
        points = numpy.load(os.path.join(out, "positions.npy")).astype(numpy.float64)
        corners = numpy.load(os.path.join(out, "corner_point_indices.npy"))
        counts = numpy.load(os.path.join(out, "corner_counts.npy"))
    triangles, at = [], 0
    for n in counts:
        c = corners[at:at + n]
        triangles += [(c[0], c[1], c[2])] + ([(c[0], c[2], c[3])] if n == 4 else [])
        at += n
    return points, numpy.array(triangles)


def triangle_area(points, triangles):
    a, b, c = (points[triangles[:, k]] for k in range(3))
    return 0.5 * numpy.linalg.norm(numpy.cross(b - a, c - a), axis=1).sum()


def newell(points):
    """The face's normal times twice its area: the sum of its edges' cross products."""
    return numpy.cross(points, numpy.roll(points, -1, axis=0)).sum(axis=0)


def draw(axes, flat, triangles, title):
    for i, t in enumerate(triangles):
        axes.fill(flat[t, 0], flat[t, 1], facecolor=("#9ecae1", "#fdd0a2")[i % 2], edgecolor="#555555",
                  linewidth=0.4, alpha=0.8)
    outline = numpy.vstack([flat, flat[:1]])
    axes.plot(outline[:, 0], outline[:, 1], color="black", linewidth=1.5)
    axes.set_title(title, fontsize=10)
    axes.set_aspect("equal")
    axes.set_xticks([])
    axes.set_yticks([])


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "run", "tools", "extract", "vantrel-extract")
    model = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/assimp/models/Collada/ConcavePolygon.dae"
    target = sys.argv[3] if len(sys.argv) > 3 else os.path.join(ROOT, "docs", "concave-polygon.png")
    points, triangulated = extract(tool, model)
    fan = numpy.array([(0, k, k + 1) for k in range(1, len(points) - 1)])
    normal = newell(points)
    face = 0.5 * numpy.linalg.norm(normal)
    # Seen along the normal's largest axis, the face keeps its shape.
    keep = [axis for axis in range(3) if axis != int(numpy.argmax(numpy.abs(normal)))]
    flat = points[:, keep]
    figure, (before, after) = plt.subplots(1, 2, figsize=(10, 5.2))
    name = os.path.basename(model)
    draw(before, flat, fan, f"before: a fan from the first corner\n{len(fan)} triangles, area "
                            f"{triangle_area(points, fan):.4f}")
    draw(after, flat, triangulated, f"now: assimp's triangulation\n{len(triangulated)} triangles, area "
                                    f"{triangle_area(points, triangulated):.4f}")
    figure.suptitle(f"{name}: one face of {len(points)} corners, area {face:.4f}")
    figure.tight_layout(rect=(0, 0, 1, 0.93))
    figure.savefig(target, dpi=100)
    print(f"{target}: fan {triangle_area(points, fan):.6f}, triangulation {triangle_area(points, triangulated):.6f}, "
          f"face {face:.6f}")


if __name__ == "__main__":
    main()
