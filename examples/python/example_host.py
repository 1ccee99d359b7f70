"""What the examples share: the stand-in host with the plug-in loaded, and the host-script side of
materials (reading texture tags into assignment lists).

In the real host a script gets its objects, names, tags and world matrices from the host's own
Python API; here the project's stand-in host (``vantrel.standin``) answers those questions. The
library is found as $VANTREL_PLUGIN and the stand-in as $VANTREL_STANDIN_C, else in this
checkout's build/run (``bash scripts/run.sh`` makes it) or, failing that, build/release (the
build of ``bash scripts/test.sh``).
"""

from __future__ import annotations

import os
import sys
from typing import Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILDS = [os.path.join(ROOT, "build", name) for name in ("run", "release")]
MODELS = "/usr/share/assimp/models"

try:
    import vantrel
except ImportError:  # not installed: use the client of this checkout
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import vantrel
from vantrel.standin import POLYGON_OBJECT, StandinHost

__all__ = ["MODELS", "ROOT", "open_host", "objects_to_visit", "scene_materials", "selection_names", "vantrel"]

_WHITE_SPACE = " \t\n\v\f\r"
#: Material assignments as ``Batch.visit`` takes them: (number, selection names), later ones win.
Assignments = List[Tuple[int, List[str]]]


def open_host() -> Tuple[StandinHost, "vantrel.Library[vantrel.NumpyResult]"]:
    """The stand-in host with the plug-in loaded through its entry, and the client over it."""
    build = next((b for b in BUILDS if os.path.exists(os.path.join(b, "library", "vantrel.so"))), BUILDS[0])
    plugin = os.environ.get("VANTREL_PLUGIN") or os.path.join(build, "library", "vantrel.so")
    standin = os.environ.get("VANTREL_STANDIN_C") or os.path.join(build, "standin", "capi",
                                                                  "libvantrel_standin_c.so")
    for path in (plugin, standin):
        if not os.path.exists(path):
            raise SystemExit(f"{path} is missing: build first (bash scripts/run.sh) or set "
                             "$VANTREL_PLUGIN and $VANTREL_STANDIN_C")
    host = StandinHost(standin)
    host.reset()
    host.load_plugin(plugin)
    library = vantrel.Library(plugin, send_message=host.send_message)
    library.handshake()  # the messages reach the instance the host loaded
    return host, library


def selection_names(restriction: str) -> List[str]:
    """A texture tag's restriction text as the library splits it: ',' or ';' between names, white
    space around them trimmed, empty names dropped."""
    pieces = restriction.replace(",", ";").split(";")
    return [piece.strip(_WHITE_SPACE) for piece in pieces if piece.strip(_WHITE_SPACE)]


def scene_materials(host: StandinHost) -> Dict[str, List[str]]:
    """Every material that a texture tag of the active document refers to, by the name the library
    looks up, with the paths of the objects that use it, in the order the hierarchy first uses it:
    each object's tags in order, each object before its deformed cache, its generated cache and
    its children. ``vantrel-extract --auto-materials`` numbers a scene's materials in this order
    too, from 1."""
    used: Dict[str, List[str]] = {}

    def visit(obj: int, path: str) -> None:
        for tag in host.tags(obj):
            material = host.texture_material(tag)
            if material is not None:
                used.setdefault(host.material_name(material), []).append(path)
        for deformed, segment in ((True, "#deformed"), (False, "#cache")):
            cache = host.cache(obj, deformed=deformed)
            if cache is not None:
                visit(cache, path + "/" + segment)
        walk(obj, path)

    def walk(parent: Optional[int], path: str) -> None:
        for index, obj in enumerate(host.children(parent)):
            name = host.name(obj)
            visit(obj, (path + "/" if path else "") + (name if name is not None else f"#{index}"))

    walk(None, "")
    return used


def own_assignments(host: StandinHost, obj: int, table: Dict[str, int]) -> Assignments:
    """The assignments of an object's own texture tags, in tag order; KeyError for a material
    that the table lacks."""
    entries = []
    for tag in host.tags(obj):
        material = host.texture_material(tag)
        if material is not None:
            number = table[host.material_name(material)]
            entries.append((number, selection_names(host.texture_restriction(tag) or "")))
    return entries


def objects_to_visit(host: StandinHost, table: Dict[str, int]) -> List[Tuple[int, str, Assignments]]:
    """The objects to visit one by one (children off) so that the arrays hold what one visit of
    each top-level object with its children would give, in the order of the plug-in's walk: every
    polygon object, and every object with a cache (a visit extracts its cache in its place, and
    its own children are not visited). Each comes with its path and the assignments it inherits:
    the texture tags of its ancestors from the top down, then its own, as the walk hands them down.
    """
    found: List[Tuple[int, str, Assignments]] = []

    def walk(parent: Optional[int], inherited: Assignments, path: str) -> None:
        for index, obj in enumerate(host.children(parent)):
            name = host.name(obj)
            here = (path + "/" if path else "") + (name if name is not None else f"#{index}")
            assignments = inherited + own_assignments(host, obj, table)
            if host.cache(obj, deformed=True) is not None or host.cache(obj) is not None:
                found.append((obj, here, assignments))
                continue
            if host.type_of(obj) == POLYGON_OBJECT:
                found.append((obj, here, assignments))
            walk(obj, assignments, here)

    walk(None, [], "")
    return found
