"""The project's stand-in host, for development without the real host: ctypes bindings of its
C API (``libvantrel_standin_c.so``, default path ``$VANTREL_STANDIN_C``).

It plays the host and the host script at once: builds or loads a scene, wraps objects as script
objects, loads the plug-in through its entry with the host's interface record, and sends plug-in
messages. There is one stand-in host per process. Linux only.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

__all__ = ["StandinHost", "StandinError", "POLYGON_OBJECT", "NULL_OBJECT", "TEXTURE_TAG"]

POLYGON_OBJECT = 5100
NULL_OBJECT = 5140
TEXTURE_TAG = 5616

_c = ctypes
_vp = _c.c_void_p
#: A handle of the stand-in host: a plain int address, None for null.
Handle = Optional[int]
Text = Union[str, bytes, None]
PathLike = Union[str, bytes, "os.PathLike[str]"]

_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "vantrel_host_reset": (None, []),
    "vantrel_host_has_scene_files": (_c.c_int, []),
    "vantrel_host_load_scene": (_c.c_int, [_c.c_char_p, _c.c_char_p, _c.c_int]),
    "vantrel_host_import_model": (_c.c_int, [_c.c_char_p, _c.c_char_p, _c.c_int]),
    "vantrel_host_new_document": (_vp, [_c.c_int]),
    "vantrel_host_set_active_document": (_c.c_int, [_vp]),
    "vantrel_host_active_document": (_vp, []),
    "vantrel_host_new_polygon_object": (_vp, [_c.POINTER(_c.c_double), _c.c_int32, _c.POINTER(_c.c_int32),
                                              _c.c_int32, _c.c_char_p]),
    "vantrel_host_new_object": (_vp, [_c.c_int32, _c.c_char_p]),
    "vantrel_host_add_top": (_c.c_int, [_vp, _vp]),
    "vantrel_host_add_child": (_c.c_int, [_vp, _vp]),
    "vantrel_host_set_local_matrix": (_c.c_int, [_vp, _c.POINTER(_c.c_double)]),
    "vantrel_host_set_cache": (_c.c_int, [_vp, _vp, _c.c_int]),
    "vantrel_host_add_uvw_tag": (_vp, [_vp, _c.POINTER(_c.c_double), _c.c_int32]),
    "vantrel_host_add_normal_tag": (_vp, [_vp, _c.POINTER(_c.c_int16), _c.c_int32, _c.c_int32, _c.c_int32]),
    "vantrel_host_add_colour_tag": (_vp, [_vp, _c.c_int, _c.POINTER(_c.c_float), _c.c_int32]),
    "vantrel_host_new_material": (_vp, [_c.c_char_p]),
    "vantrel_host_add_texture_tag": (_vp, [_vp, _vp, _c.c_char_p]),
    "vantrel_host_add_selection_tag": (_vp, [_vp, _c.c_char_p, _c.POINTER(_c.c_int32), _c.c_int32]),
    "vantrel_host_add_tag": (_vp, [_vp, _c.c_int32]),
    "vantrel_host_find_object": (_vp, [_c.c_char_p]),
    "vantrel_host_wrap": (_vp, [_vp]),
    "vantrel_host_children": (_c.c_int32, [_vp, _c.POINTER(_vp), _c.c_int32]),
    "vantrel_host_tags": (_c.c_int32, [_vp, _c.POINTER(_vp), _c.c_int32]),
    "vantrel_host_cache": (_vp, [_vp, _c.c_int]),
    "vantrel_host_type": (_c.c_int32, [_vp]),
    "vantrel_host_name": (_c.c_char_p, [_vp]),
    "vantrel_host_local_matrix": (_c.c_int, [_vp, _c.POINTER(_c.c_double)]),
    "vantrel_host_world_matrix": (_c.c_int, [_vp, _c.POINTER(_c.c_double)]),
    "vantrel_host_texture_material": (_vp, [_vp]),
    "vantrel_host_texture_restriction": (_c.c_char_p, [_vp]),
    "vantrel_host_load_plugin": (_c.c_int32, [_c.c_char_p]),
    "vantrel_host_end_plugin": (_c.c_int32, []),
    "vantrel_host_main": (_c.c_int32, [_c.c_int32, _vp, _vp, _vp]),
    "vantrel_host_send_message": (_c.c_int32, [_c.c_int32, _vp]),
    "vantrel_host_interface_record": (_vp, []),
    "vantrel_host_library_path": (_vp, []),
    "vantrel_host_last_error": (_c.c_char_p, []),
    "vantrel_host_fail_realloc_at": (None, [_c.c_int64]),
    "vantrel_host_fail_realloc_from": (None, [_c.c_int64]),
    "vantrel_host_script_failures": (None, [_c.c_int, _c.c_int, _c.c_int, _c.c_int]),
    "vantrel_host_live_blocks": (_c.c_int64, []),
    "vantrel_host_live_bytes": (_c.c_int64, []),
    "vantrel_host_bad_frees": (_c.c_int64, []),
    "vantrel_host_live_texts": (_c.c_int64, []),
    "vantrel_host_bad_text_uses": (_c.c_int64, []),
    "vantrel_host_live_paths": (_c.c_int64, []),
    "vantrel_host_live_handles": (_c.c_int64, []),
    "vantrel_host_lock_held": (_c.c_int, []),
    "vantrel_host_conversions": (_c.c_int64, []),
    "vantrel_host_debug_line_count": (_c.c_int32, []),
    "vantrel_host_debug_line": (_c.c_char_p, [_c.c_int32]),
}


class StandinError(Exception):
    """The stand-in host refused a call."""


def _c_string(data: bytes, what: str) -> bytes:
    """data as a C string takes it: refused when a NUL would end it early, so that the host
    never opens another file or keeps part of a name."""
    if b"\0" in data:
        raise ValueError(f"the {what} holds a NUL character, where the host would cut it short: {data!r}")
    return data


def _text(value: Text, what: str = "name") -> Optional[bytes]:
    if value is None:
        return None
    return _c_string(value.encode("utf-8") if isinstance(value, str) else bytes(value), what)


def _path(path: PathLike) -> bytes:
    return _c_string(os.fsencode(path), "path")


def _array(ctype: Any, values: Iterable[Any]) -> Any:
    values = list(values)
    return (ctype * len(values))(*values) if values else None


class StandinHost:
    """The process's stand-in host. Handles are plain int addresses (None for null)."""

    def __init__(self, path: Optional[PathLike] = None) -> None:
        path = path or os.environ.get("VANTREL_STANDIN_C")
        if path is None or not path:
            raise StandinError("no stand-in host library: pass its path or set $VANTREL_STANDIN_C")
        self.path = os.fsdecode(path)
        self._dll = ctypes.CDLL(self.path)
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes

    def _call(self, name: str, *args: Any) -> Any:
        return getattr(self._dll, "vantrel_host_" + name)(*args)

    def _number(self, name: str, *args: Any) -> int:
        return int(self._call(name, *args))

    def _address(self, name: str, *args: Any) -> Handle:
        address = self._call(name, *args)
        return int(address) if address else None

    def _refused(self, name: str) -> StandinError:
        return StandinError(self.last_error() or f"{name}: refused")

    def _handle(self, name: str, *args: Any) -> int:
        handle = self._address(name, *args)
        if handle is None:
            raise self._refused(name)
        return handle

    def _done(self, name: str, *args: Any) -> None:
        if self._call(name, *args) != 1:
            raise self._refused(name)

    def last_error(self) -> str:
        """Why the last call that can refuse did refuse ("function: reason"); empty after a success."""
        return (self._call("last_error") or b"").decode("utf-8", "replace")

    # ---- scene

    def reset(self) -> None:
        self._call("reset")

    @property
    def has_scene_files(self) -> bool:
        return bool(self._call("has_scene_files"))

    def _read(self, name: str, path: PathLike) -> None:
        error = ctypes.create_string_buffer(2048)
        if not self._call(name, _path(path), error, len(error)):
            raise StandinError(error.value.decode("utf-8", "replace"))

    def load_scene(self, path: PathLike) -> None:
        """Builds a scene file into the scene (documented in docs/ with the scene format)."""
        self._read("load_scene", path)

    def import_model(self, path: PathLike) -> None:
        """Imports an ordinary 3D file (OBJ, glTF, FBX, Collada, ...) as a new active document."""
        self._read("import_model", path)

    def new_document(self, active: bool = True) -> int:
        return self._handle("new_document", 1 if active else 0)

    def set_active_document(self, document: Handle) -> None:
        """Makes ``document`` the active one; None leaves no active document."""
        self._done("set_active_document", document)

    def active_document(self) -> Handle:
        return self._address("active_document")

    def new_polygon_object(self, points: Optional[Iterable[Sequence[float]]],
                           polygons: Optional[Iterable[Sequence[int]]], name: Text = None) -> int:
        """points: (x, y, z) triples, or None for no point data; polygons: 3 or 4 indices each
        (a triangle repeats its third point), or None for no polygon data.

        A large mesh goes faster as buffers in the host's own layout, handed over without a
        Python value per number: C-contiguous, writable 64-bit floats, 3 per point (a NumPy
        ``float64`` array of shape (n, 3)), and 32-bit signed ints, 4 per polygon (``int32``,
        (m, 4)). Both must be such buffers for this path; anything else is read value by value."""
        fast_points, fast_polygons = _host_layout(points, "d", 3), _host_layout(polygons, "i", 4)
        if fast_points is not None and fast_polygons is not None:
            with fast_points[2], fast_polygons[2]:  # the host copies both before the call returns
                return self._handle("new_polygon_object", fast_points[0], fast_points[1], fast_polygons[0],
                                    fast_polygons[1], _text(name))
        for fast in (fast_points, fast_polygons):
            if fast is not None:
                fast[2].release()
        flat_points = None if points is None else [float(v) for p in points for v in p]
        flat_polygons = None if polygons is None else [int(i) for p in polygons for i in _quad(p)]
        point_count = -1 if flat_points is None else len(flat_points) // 3
        polygon_count = -1 if flat_polygons is None else len(flat_polygons) // 4
        return self._handle("new_polygon_object", _array(ctypes.c_double, flat_points or ()), point_count,
                            _array(ctypes.c_int32, flat_polygons or ()), polygon_count, _text(name))

    def new_object(self, type_number: int = NULL_OBJECT, name: Text = None) -> int:
        return self._handle("new_object", type_number, _text(name))

    def add_top(self, obj: Handle, document: Handle = None) -> Handle:
        self._done("add_top", document, obj)
        return obj

    def add_child(self, parent: Handle, child: Handle) -> Handle:
        self._done("add_child", parent, child)
        return child

    def set_local_matrix(self, obj: Handle, matrix12: Sequence[float]) -> None:
        self._done("set_local_matrix", obj, _array(ctypes.c_double, matrix12))

    def set_cache(self, owner: Handle, cache: Handle, deformed: bool = False) -> None:
        self._done("set_cache", owner, cache, 1 if deformed else 0)

    def add_uvw_tag(self, obj: Handle, polygons_uvw: Iterable[Sequence[float]]) -> int:
        """One entry of 12 floats (a.u a.v a.w ... d.u d.v d.w) per polygon; also a buffer as
        ``new_polygon_object`` takes one, of 64-bit floats, 12 per polygon."""
        fast = _host_layout(polygons_uvw, "d", 12)
        if fast is not None:
            with fast[2]:
                return self._handle("add_uvw_tag", obj, fast[0], fast[1])
        flat = [float(v) for entry in polygons_uvw for v in entry]
        return self._handle("add_uvw_tag", obj, _array(ctypes.c_double, flat), len(flat) // 12)

    def add_normal_tag(self, obj: Handle, values: Iterable[int], entry_count: int, entry_size: int) -> int:
        """Raw signed 16-bit values; also a buffer of them (``int16``)."""
        fast = _host_layout(values, "h", 1)
        if fast is not None:
            with fast[2]:
                return self._handle("add_normal_tag", obj, fast[0], fast[1], entry_count, entry_size)
        values = [int(v) for v in values]
        return self._handle("add_normal_tag", obj, _array(ctypes.c_int16, values), len(values), entry_count,
                            entry_size)

    def add_colour_tag(self, obj: Handle, per_point: bool, values: Iterable[float]) -> int:
        """4 floats per point or 16 per polygon; also a buffer of 32-bit floats (``float32``)."""
        fast = _host_layout(values, "f", 1)
        if fast is not None:
            with fast[2]:
                return self._handle("add_colour_tag", obj, 1 if per_point else 0, fast[0], fast[1])
        values = [float(v) for v in values]
        return self._handle("add_colour_tag", obj, 1 if per_point else 0, _array(ctypes.c_float, values),
                            len(values))

    def new_material(self, name: Text = None) -> int:
        return self._handle("new_material", _text(name))

    def add_texture_tag(self, obj: Handle, material: Handle, restriction: Text = None) -> int:
        return self._handle("add_texture_tag", obj, material, _text(restriction, "restriction"))

    def add_selection_tag(self, obj: Handle, name: Text, indices: Optional[Iterable[int]]) -> int:
        """indices None: the tag has no selection at all."""
        values = None if indices is None else [int(i) for i in indices]
        count = -1 if values is None else len(values)
        return self._handle("add_selection_tag", obj, _text(name), _array(ctypes.c_int32, values or ()), count)

    def add_tag(self, obj: Handle, type_number: int) -> int:
        return self._handle("add_tag", obj, type_number)

    def find(self, path: Text) -> Handle:
        """The object at "A/B/C" in the active document, or None."""
        return self._address("find_object", _text(path, "path"))

    def wrap(self, host_object: Handle) -> int:
        """The script object wrapping a host object (or any address)."""
        return self._handle("wrap", host_object)

    # ---- reading the scene

    def _list(self, name: str, handle: Handle) -> List[int]:
        count = self._number(name, handle, None, 0)
        if count < 0:
            raise self._refused(name)
        handles = (ctypes.c_void_p * count)()
        self._number(name, handle, handles, count)
        return [int(h) for h in handles if h]

    def children(self, parent: Handle = None) -> List[int]:
        """The objects directly below ``parent``, in order; None: the active document's top level."""
        return self._list("children", parent)

    def tags(self, obj: Handle) -> List[int]:
        """The tags of an object, in order."""
        return self._list("tags", obj)

    def cache(self, obj: Handle, deformed: bool = False) -> Handle:
        """An object's generated cache (``deformed``: its deformed cache), or None without one."""
        cache = self._address("cache", obj, 1 if deformed else 0)
        if cache is None and self.last_error():
            raise self._refused("cache")
        return cache

    def type_of(self, node: Handle) -> int:
        """The type number of an object, tag or material."""
        number = self._number("type", node)
        if number == 0:
            raise self._refused("type")
        return number

    def name(self, node: Handle) -> Optional[str]:
        """The name of an object, tag or material (UTF-8 decoded), or None when it has none."""
        name = self._call("name", node)
        if name is None and self.last_error():
            raise self._refused("name")
        return None if name is None else bytes(name).decode("utf-8", "replace")

    def walk(self, parent: Handle = None, path: str = "") -> Iterator[Tuple[int, str]]:
        """Every object below ``parent`` (None: the whole active document), each before its
        children, with its path of names from there ("Lamp/Base"; an unnamed object is "#index")."""
        for index, obj in enumerate(self.children(parent)):
            name = self.name(obj)
            here = (path + "/" if path else "") + (name if name is not None else f"#{index}")
            yield obj, here
            yield from self.walk(obj, here)

    def material_name(self, material: Handle) -> str:
        """A material's name as the library looks it up: "Material" for an unnamed one."""
        return self.name(material) or "Material"

    def _matrix(self, name: str, obj: Handle) -> Tuple[float, ...]:
        values = (ctypes.c_double * 12)()
        self._done(name, obj, values)
        return tuple(values)

    def local_matrix(self, obj: Handle) -> Tuple[float, ...]:
        """The object's local matrix: 12 floats in the library's order."""
        return self._matrix("local_matrix", obj)

    def world_matrix(self, obj: Handle) -> Tuple[float, ...]:
        """The object's world matrix, composed from the top level down as the plug-in's walk does."""
        return self._matrix("world_matrix", obj)

    def texture_material(self, tag: Handle) -> Handle:
        """The material of a texture tag, or None when it has none (or ``tag`` is another tag)."""
        return self._address("texture_material", tag)

    def texture_restriction(self, tag: Handle) -> Optional[str]:
        """The selection restriction of a texture tag, or None when the parameter is absent."""
        text = self._call("texture_restriction", tag)
        if text is None and self.last_error():
            raise self._refused("texture_restriction")
        return None if text is None else bytes(text).decode("utf-8", "replace")

    # ---- the plug-in

    def load_plugin(self, path: PathLike) -> int:
        """Loads the plug-in through its entry (load, then start); answers the load's answer."""
        answer = self._number("load_plugin", _path(path))
        if answer == 0:
            raise self._refused("load_plugin")
        return answer

    def end_plugin(self) -> int:
        return self._number("end_plugin")

    def main(self, action: int, p1: Handle = None, p2: Handle = None, p3: Handle = None) -> int:
        return self._number("main", action, p1, p2, p3)

    def send_message(self, message_id: int, data: Handle) -> int:
        """The host's plug-in message: 1 when the library answered true, -1 for false."""
        return self._number("send_message", message_id, data or None)

    @property
    def interface_record(self) -> Handle:
        return self._address("interface_record")

    # ---- fault injection

    def fail_realloc_at(self, k: int) -> None:
        self._call("fail_realloc_at", k)

    def fail_realloc_from(self, k: int) -> None:
        self._call("fail_realloc_from", k)

    def script_failures(self, lock: bool = False, handle: bool = False, convert: bool = False,
                        convert_gives_null: bool = False) -> None:
        self._call("script_failures", int(lock), int(handle), int(convert), int(convert_gives_null))

    # ---- counters

    def live_blocks(self) -> int:
        return self._number("live_blocks")

    def live_bytes(self) -> int:
        return self._number("live_bytes")

    def bad_frees(self) -> int:
        return self._number("bad_frees")

    def live_texts(self) -> int:
        return self._number("live_texts")

    def bad_text_uses(self) -> int:
        return self._number("bad_text_uses")

    def live_paths(self) -> int:
        return self._number("live_paths")

    def live_handles(self) -> int:
        return self._number("live_handles")

    def lock_held(self) -> bool:
        return bool(self._call("lock_held"))

    def conversions(self) -> int:
        return self._number("conversions")

    def debug_lines(self) -> List[str]:
        count = self._call("debug_line_count")
        return [self._call("debug_line", i).decode("utf-8", "replace") for i in range(count)]


def _host_layout(values: Any, fmt: str, width: int) -> Optional[Tuple[Any, int, memoryview]]:
    """(address, rows, exported view) of a C-contiguous writable buffer of ``fmt`` items, ``width``
    to a row, or None when ``values`` is no such buffer. An empty one has no address."""
    try:
        view = memoryview(values)
    except TypeError:
        return None
    ctype = _LAYOUT_TYPES[fmt]
    if (view.format.lstrip("@=<") != fmt or view.itemsize != ctypes.sizeof(ctype) or not view.c_contiguous
            or view.readonly or view.nbytes % (width * view.itemsize)):
        view.release()
        return None
    rows = view.nbytes // (width * view.itemsize)
    if rows == 0:
        return None, 0, view
    flat = view.cast("B")
    address = ctypes.addressof(ctypes.c_char.from_buffer(flat))
    flat.release()
    return ctypes.cast(address, _c.POINTER(ctype)), rows, view


_LAYOUT_TYPES: Dict[str, Any] = {"d": _c.c_double, "i": _c.c_int32, "h": _c.c_int16, "f": _c.c_float}


def _quad(polygon: Sequence[int]) -> List[int]:
    polygon = list(polygon)
    if len(polygon) == 3:
        return polygon + [polygon[2]]
    if len(polygon) == 4:
        return polygon
    raise ValueError(f"a polygon has 3 or 4 point indices, not {len(polygon)}")
