"""Renders vantrel-extract's preview: a shaded picture of extracted triangles and points.

Run by the tool as `python3 -I -c SCRIPT DIR PNG WIDTH HEIGHT` inside DIR, which holds NumPy files written
by the tool: triangles.npy (T, 3, 3) float32 world-space corners, triangle_colours.npy (T, 3)
float32, points.npy (P, 3) float32 and point_colours.npy (P, 3) float32. Draws with matplotlib's
Agg back end, which needs no display: an orthographic view from the front right and above (the
second axis is up), the triangles shaded by the angle to a light beside the eye (both sides lit),
drawn far to near.
"""

import sys


def view_basis():
    import numpy
    azimuth, elevation = numpy.radians(35.0), numpy.radians(25.0)
    # Towards the eye, then right and up on the screen.
    eye = numpy.array([numpy.cos(elevation) * numpy.sin(azimuth), numpy.sin(elevation),
                       numpy.cos(elevation) * numpy.cos(azimuth)])
    right = numpy.cross([0.0, 1.0, 0.0], eye)
    right /= numpy.linalg.norm(right)
    up = numpy.cross(eye, right)
    return eye, right, up


def shading(triangles, light):
    import numpy
    normals = numpy.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    lengths = numpy.linalg.norm(normals, axis=1)
    lengths[lengths == 0] = 1.0
    return 0.3 + 0.7 * numpy.abs(normals.dot(light)) / lengths


def render(folder, png, width, height):
    import os
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
        from matplotlib.collections import PolyCollection
        import numpy
    except ImportError as e:
        print(f"the preview needs NumPy and matplotlib (Debian: python3-matplotlib): {e}", file=sys.stderr)
        return 3

    def load(name, shape):
        path = os.path.join(folder, name)
        return numpy.load(path).astype(numpy.float64) if os.path.exists(path) else numpy.zeros(shape)

    triangles = load("triangles.npy", (0, 3, 3))
    triangle_colours = load("triangle_colours.npy", (0, 3))
    points = load("points.npy", (0, 3))
    point_colours = load("point_colours.npy", (0, 3))

    dpi = 100
    figure = pyplot.figure(figsize=(width / dpi, height / dpi), dpi=dpi, facecolor="white")
    axes = figure.add_axes((0, 0, 1, 1))
    axes.set_axis_off()
    everything = numpy.concatenate([triangles.reshape(-1, 3), points])
    everything = everything[numpy.isfinite(everything).all(axis=1)]
    if len(everything) == 0:
        axes.text(0.5, 0.5, "nothing extracted", ha="center", va="center", color="0.4", fontsize=14)
        figure.savefig(png, format="png", dpi=dpi, facecolor="white")
        return 0

    eye, right, up = view_basis()
    basis = numpy.stack([right, up, eye], axis=1)
    low, high = everything.min(axis=0), everything.max(axis=0)
    centre = (low + high) / 2
    screen = (everything - centre).dot(basis)
    middle = (screen.min(axis=0) + screen.max(axis=0)) / 2
    extent = max(float(numpy.ptp(screen[:, 0])) / width, float(numpy.ptp(screen[:, 1])) / height, 1e-30)
    half_w, half_h = 0.55 * extent * width, 0.55 * extent * height
    axes.set_xlim(middle[0] - half_w, middle[0] + half_w)
    axes.set_ylim(middle[1] - half_h, middle[1] + half_h)
    axes.set_aspect("equal")

    if len(triangles):
        corners = (triangles - centre).dot(basis)
        keep = numpy.isfinite(corners).all(axis=(1, 2))
        corners, colours = corners[keep], triangle_colours[keep]
        light = numpy.array([0.4, 0.3, 1.0])  # from the eye, a little right and above (screen coordinates)
        light /= numpy.linalg.norm(light)
        shaded = numpy.clip(colours * shading(corners, light)[:, None], 0, 1)
        order = numpy.argsort(corners[:, :, 2].mean(axis=1), kind="stable")  # far (small depth) first
        faces = PolyCollection(corners[order, :, :2], facecolors=shaded[order], edgecolors=shaded[order],
                               linewidths=0.2, antialiased=True)
        axes.add_collection(faces)
    if len(points):
        flat = (points - centre).dot(basis)
        keep = numpy.isfinite(flat).all(axis=1)
        order = numpy.argsort(flat[keep, 2], kind="stable")
        few = keep.sum() < 1000  # few points get large dots with a dark rim, which white ones need
        axes.scatter(flat[keep][order, 0], flat[keep][order, 1], s=30.0 if few else 2.0, c=point_colours[keep][order],
                     edgecolors="0.3" if few else "none", linewidths=0.6)
    figure.savefig(png, format="png", dpi=dpi, facecolor="white")
    return 0


if __name__ == "__main__":
    sys.exit(render(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
