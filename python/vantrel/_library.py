"""The library over ctypes: loading, the batch, the result and the plug-in messages."""

from __future__ import annotations

import array
import collections
import ctypes
import enum
import gc
import math
import mmap
import os
import sys
import textwrap
import threading
from dataclasses import dataclass, field
from typing import (TYPE_CHECKING, Any, Callable, Deque, Dict, Generic, Iterable, Iterator, List, NamedTuple,
                    Optional, Sequence, Tuple, TypeVar, Union, overload)

from ._records import HANDSHAKE_TAG, INTERFACE_VERSION, HandshakeRecord, ResultRecord, StateRecord
from .matrix import MatrixLike, matrix12
from .strings import Assignments, MaterialTable, assignment_string, material_table_string

if TYPE_CHECKING:
    from typing import Literal

    import numpy
    import numpy.typing as npt

    Float32Array = npt.NDArray[numpy.float32]
    UInt32Array = npt.NDArray[numpy.uint32]
    UInt8Array = npt.NDArray[numpy.uint8]
    Int16Array = npt.NDArray[numpy.int16]
    Int32Array = npt.NDArray[numpy.int32]

_numpy: Any
try:
    import numpy as _numpy
except ImportError:  # a host's embedded interpreter often has no NumPy
    _numpy = None

HAVE_NUMPY = _numpy is not None

SNAPSHOT_MESSAGE = 1069973
HANDSHAKE_MESSAGE = 1069972
RELEASE_SCRIPT_HANDLE_MESSAGE = 300002146

#: A channel at run time: a ``numpy.ndarray`` when NumPy is used, else a typed ``memoryview``.
Channel = Any
#: Something that stands for an address: an int, a ctypes pointer or value, None for null, or a
#: script object of the running interpreter (see ``address_of``).
AddressLike = Any
#: The host's plug-in message call: ``send(message_id, data_address)``, answering True or 1 for true.
MessageSender = Callable[[int, Optional[int]], Any]

#: Every call into the library goes through this one lock, and an open batch holds it from its
#: begin to its release: two threads never run library code at once, and one thread's batch is
#: never closed or refilled by another's. Re-entrant, so that calls made inside a call of the same
#: thread (a message sender that calls back, a batch begun over an open one) go through.
_LOCK = threading.RLock()


class Request(enum.IntFlag):
    """The optional channels of a batch (``COLORS`` is ``COLOURS``)."""

    UVS = 0x01
    NORMALS = 0x02
    COLOURS = 0x04
    COLORS = 0x04


class Status(enum.IntFlag):
    """The problem bits of a batch. The first problem ends extraction for the rest of the batch."""

    UV_TAG_SHORT = 0x02       # a texture-coordinate tag has fewer entries than its object has polygons
    OUT_OF_MEMORY = 0x04      # an output array could not grow
    TOO_MANY_POINTS = 0x08    # more points than 32-bit corner indices can address
    MATERIAL_UNMAPPED = 0x10  # a texture tag's material is missing from the table, or maps to a negative number


_NO_PROBLEM = Status(0)  # made once: an enum flag costs a microsecond to build, and most visits answer it

_STATUS_MEANINGS = {
    Status.UV_TAG_SHORT: "a texture-coordinate tag has fewer entries than its object has polygons",
    Status.OUT_OF_MEMORY: "an output array could not grow",
    Status.TOO_MANY_POINTS: "more points than 32-bit corner indices can address",
    Status.MATERIAL_UNMAPPED: "a texture tag's material is missing from the material table or maps to a negative number",
}


def status_names(status: int) -> List[str]:
    """The names of the bits set in a status word, lowest first; a bit without a name as hex."""
    known = {member.value: str(member.name) for member in Status}
    return [known.get(1 << bit, f"{1 << bit:#x}") for bit in range(32) if status & (1 << bit)]


class VantrelError(Exception):
    """Anything that went wrong between this module and the library; the message names the
    exported function (or the client call) and the reason."""


class ExpiredError(VantrelError):
    """A result's views were read after the batch arrays they show moved or were freed."""


class ViewsInUseError(VantrelError):
    """A begin or visit was refused: a NumPy array (or another buffer) over the batch's memory,
    taken from ``result(views=True)``, is still referenced and the call would move or overwrite
    what it shows. ``channels`` names the channels it shows."""

    def __init__(self, call: str, channels: Sequence[str]) -> None:
        self.call = call
        self.channels = list(channels)
        super().__init__(f"{call} refused: a NumPy array over the batch's {', '.join(self.channels)} (from "
                         "result(views=True)) is still referenced and would show moved or freed memory; "
                         "delete it (del) or keep a copy (array.copy()) first")


class IncompleteError(VantrelError):
    """``Result.check()`` found a problem bit: ``problems`` says what stopped the batch."""

    def __init__(self, problems: Sequence[str]) -> None:
        self.problems = list(problems)
        super().__init__("Vantrel_Result: the batch stopped part-way: " + "; ".join(self.problems))


class CallError(VantrelError):
    """An exported function answered a failure code; ``function`` and ``code`` hold them and
    ``reason`` what it means here."""

    MEANINGS = {
        0: "a required address argument is null",
        -1: "the interpreter lock cannot be taken (the host's script library, its lock or the lock itself is unavailable)",
        -2: "no interpreter handle could be obtained from the host's script library",
        -3: "the script object could not be converted to a host object (the conversion failed or gave none)",
        -4: "the script object does not wrap a scene object",
    }

    def __init__(self, function: str, code: int, reason: Optional[str] = None) -> None:
        self.function = function
        self.code = code
        self.reason = reason or self.MEANINGS.get(code, "an unknown result code")
        super().__init__(f"{function} answered {code}: {self.reason}")


_NOT_LOADED = ("no host has loaded the plug-in: the library sees neither an active document nor the host's "
               "script library. The host must load it through its entry (c4d_main), and the file opened "
               "here must be the one it loaded")


class HandshakeError(VantrelError):
    """The plug-in messages did not reach a library of this interface version."""


class DocumentInfo(NamedTuple):
    """The active document's top level (``Library.document``)."""

    first_object: Optional[int]
    object_count: int
    point_count: int
    polygon_count: int


class ObjectSizes(NamedTuple):
    """A host object's type and sizes; the counts are -1 unless it is a polygon object."""

    type: int
    point_count: int
    polygon_count: int


class Resolved(NamedTuple):
    """The host object behind a script object, with its type and sizes (``Library.resolve``)."""

    host_object: Optional[int]
    type: int
    point_count: int
    polygon_count: int


class State(NamedTuple):
    """The plug-in message counters and remembered addresses (``Library.state``)."""

    version: int
    snapshots: int
    handshake_queries: int
    handshakes_answered: int
    messages: int
    last_snapshot_data: Optional[int]
    last_handshake_data: Optional[int]
    snapshot_first_object: Optional[int]


class Handshake(NamedTuple):
    """What the handshake record handed back (``Library.handshake``)."""

    snapshot_data: Optional[int]
    first_object: Optional[int]
    snapshot_count: int
    version: int


@dataclass(frozen=True)
class Appended:
    """What one ``Batch.visit`` added to the batch: where its points, polygons and corners start in
    the batch-wide arrays and how many there are, how many polygon objects were extracted, and the
    status word after the call.

    ``points``, ``polygons`` and ``corners`` are the matching slices::

        positions[a.points], colours[a.points]
        corner_counts[a.polygons], material_numbers[a.polygons]
        corner_point_indices[a.corners], uvs[a.corners], normals[a.corners]

    Corner point indices are batch-wide: subtract ``point_offset`` for indices into the object's
    own points. ``empty`` is True for a visit that appended nothing (an empty group visited with
    ``children=False``, an object without a polygon object below it, or a batch already stopped);
    ``Result.empty_visits`` lists them. When the visit met a problem (``status`` not 0) the arrays
    may hold a part of an object, for example its points without its corners. ``index`` is the
    visit's number in its batch, from 0.
    """

    point_offset: int
    point_count: int
    polygon_offset: int
    polygon_count: int
    corner_offset: int
    corner_count: int
    object_count: int
    status: Status
    index: int = field(default=0, compare=False)

    @property
    def points(self) -> slice:
        """The visit's rows of ``positions`` and ``colours``."""
        return slice(self.point_offset, self.point_offset + self.point_count)

    @property
    def polygons(self) -> slice:
        """The visit's rows of ``corner_counts`` and ``material_numbers``."""
        return slice(self.polygon_offset, self.polygon_offset + self.polygon_count)

    @property
    def corners(self) -> slice:
        """The visit's rows of ``corner_point_indices``, ``uvs`` and ``normals``."""
        return slice(self.corner_offset, self.corner_offset + self.corner_count)

    @property
    def empty(self) -> bool:
        """True when the visit appended no point and no polygon."""
        return self.point_count == 0 and self.polygon_count == 0

    @classmethod
    def between(cls, before: ResultRecord, after: ResultRecord, index: int = 0) -> "Appended":
        """What was appended between two result records of the same batch."""
        return cls(before.totalPoints, after.totalPoints - before.totalPoints,
                   before.totalPolygons, after.totalPolygons - before.totalPolygons,
                   before.totalCorners, after.totalCorners - before.totalCorners,
                   after.objectCount - before.objectCount, Status(after.status) if after.status else _NO_PROBLEM,
                   index)


_c = ctypes
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "c4d_main": (_c.c_int32, [_c.c_int32, _c.c_void_p, _c.c_void_p, _c.c_void_p]),
    "Vantrel_Begin": (_c.c_int32, [_c.c_int32, _c.c_char_p]),
    "Vantrel_Result": (_c.c_int32, [_c.POINTER(ResultRecord)]),
    "Vantrel_Release": (None, []),
    "Vantrel_Document": (_c.c_int32, [_c.POINTER(_c.c_void_p), _c.POINTER(_c.c_int32),
                                      _c.POINTER(_c.c_int32), _c.POINTER(_c.c_int32)]),
    "Vantrel_ObjectSizes": (_c.c_int32, [_c.c_void_p, _c.POINTER(_c.c_int32), _c.POINTER(_c.c_int32),
                                         _c.POINTER(_c.c_int32)]),
    "Vantrel_Resolve": (_c.c_int32, [_c.c_void_p, _c.POINTER(_c.c_void_p), _c.POINTER(_c.c_int32),
                                     _c.POINTER(_c.c_int32), _c.POINTER(_c.c_int32)]),
    "Vantrel_Visit": (_c.c_int32, [_c.c_void_p, _c.POINTER(_c.c_double), _c.c_int32, _c.c_char_p]),
    "Vantrel_State": (_c.c_int32, [_c.POINTER(StateRecord)]),
}

_Matrix = _c.c_double * 12
_IDENTITY_VALUES = _Matrix(*matrix12(None))  # the library only reads a visit's matrix: one for every identity

# Channel layouts: element ctype, memoryview format, NumPy dtype.
_Layout = Tuple[Any, str, str]
_FLOAT: _Layout = (_c.c_float, "f", "<f4")
_UINT32: _Layout = (_c.c_uint32, "I", "<u4")
_UINT8: _Layout = (_c.c_uint8, "B", "u1")
_INT16: _Layout = (_c.c_int16, "h", "<i2")
_INT32: _Layout = (_c.c_int32, "i", "<i4")


def address_of(value: AddressLike) -> Optional[int]:
    """The address behind a handle or script object.

    An int is an address; a ctypes pointer, ``c_void_p`` or object with ``_as_parameter_`` gives
    the address it holds; None is the null address. Any other Python object is taken as a script
    object of the running interpreter itself, whose address is ``id(value)`` under CPython.
    """
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError("a bool is not an address")
    if isinstance(value, int):
        return value
    if isinstance(value, ctypes.c_void_p):
        return value.value
    if isinstance(value, (ctypes._Pointer, ctypes._SimpleCData, ctypes.Array)):
        return ctypes.cast(value, ctypes.c_void_p).value
    if hasattr(value, "_as_parameter_"):
        return address_of(value._as_parameter_)
    return id(value)


def _answered(answer: Any) -> bool:
    """Whether a message sender's answer says the message was answered true."""
    return answer is True or (isinstance(answer, int) and not isinstance(answer, bool) and answer == 1)


class _Arrays:
    """The batch arrays as they are between two calls that may move or free them (a begin, visit
    or release), for the results made with views.

    Each channel's memory is one ctypes array over the library's address, referred to only by
    this object, by the managed buffers of the memoryviews over it and by the NumPy arrays made
    over it (each keeps it as its base). ``withdraw`` finds the managed buffers through the
    garbage collector's referrers and releases every memoryview registered with them, slices and
    casts included. A NumPy array cannot be released: a reference to the ctypes array left after
    that is one, and its channel is answered as held: the memory it shows must not change.
    """

    def __init__(self) -> None:
        self.current = True
        self._memory: Dict[str, Any] = {}  # channel name: ctypes array over the library's memory

    def memory(self, name: str, address: int, nbytes: int) -> Any:
        raw = self._memory.get(name)
        if raw is None or ctypes.addressof(raw) != address or ctypes.sizeof(raw) != nbytes:
            raw = self._memory[name] = (ctypes.c_ubyte * nbytes).from_address(address)
        return raw

    def withdraw(self) -> List[str]:
        """Releases every view of the arrays; answers the channels still held (empty: all gone)."""
        held: List[str] = []
        if not self._memory:  # no channel was read as a view
            return held
        for name in list(self._memory):
            raw = self._memory[name]
            if sys.getrefcount(raw) <= 3:  # the dict, this variable and the call: no view is alive
                continue
            for buffer in [b for b in gc.get_referrers(raw) if type(b).__name__ == "managedbuffer"]:
                for view in gc.get_referrers(buffer):
                    if isinstance(view, memoryview):
                        try:
                            view.release()
                        except BufferError:  # something exports from it: held, as below
                            pass
            if sys.getrefcount(raw) > 3:  # a NumPy array over it, or a memoryview that could not go
                held.append(name)
        return held

    def expire(self) -> None:
        self.current = False
        self._memory.clear()


class _Session:
    """The one batch of a loaded library, shared by every ``Library`` opened on the same file."""

    def __init__(self) -> None:
        self.batch: Optional[Batch[Any]] = None
        self.arrays = _Arrays()
        self.release_due = False  # a release waits for views that were still held
        self.copy_memory = _CopyMemory()  # the last result's large copies, for the next one

    def arrays_change(self, call: str) -> None:
        """Called before any call that may move, overwrite or free the arrays: their views are
        withdrawn, or ``ViewsInUseError`` says which are still held."""
        held = self.arrays.withdraw()
        if held:
            raise ViewsInUseError(call, held)
        self.arrays.expire()
        self.arrays = _Arrays()


_SESSIONS: Dict[int, _Session] = {}


def _channel_property(name: str, doc: str) -> Any:
    def read(result: Result) -> Channel:
        return result._channel(name)

    return property(read, doc="\n\n".join(textwrap.fill(part, 92) for part in doc.split("\n")))


_CHANNEL_DOCS = {
    "positions": "float32 (total_points, 3)\nEach point's x, y, z in world space, in the scene's units.",
    "corner_point_indices": "uint32 (total_corners,)\nEach corner's point, a batch-wide row of positions "
                            "(subtract Appended.point_offset for the visit's own).",
    "corner_counts": "uint8 (total_polygons,)\n3 or 4 corners per polygon; unsigned, so counts - 4 wraps to 255 "
                     "(as_int32() gives signed copies).",
    "uvs": "float32 (uv_corners, 2) or None\nEach corner's texture coordinates u, v as the host stores them "
           "(not flipped); None when not asked for.",
    "normals": "float32 (normal_corners, 3) or None\nEach corner's normal times the cofactor matrix of the world "
               "matrix, not unit length (unit_normals()); None when not asked for or an object had none.",
    "colours": "float32 (colour_points, 4) or None\nEach point's r, g, b, a, 0 to 1 as the host stores them; None "
               "when not asked for or every colour is white. Also spelled colors.",
    "material_numbers": "int16 (material_polygons,) or None\nEach polygon's material number from the table; None "
                        "without a material table.",
}
_LIFETIME = ("\nA copy of its own (result()), or with views=True a read-only view of the library's memory, "
             "readable until the next begin, visit or release.")


class Int32Arrays(NamedTuple):
    """Signed 32-bit copies of a result's counts and indices (``Result.as_int32``)."""

    corner_counts: Channel
    corner_point_indices: Channel
    material_numbers: Channel


if TYPE_CHECKING:
    class NumpyInt32Arrays(NamedTuple):
        corner_counts: Int32Array
        corner_point_indices: Int32Array
        material_numbers: Optional[Int32Array]

    class MemoryviewInt32Arrays(NamedTuple):
        corner_counts: memoryview
        corner_point_indices: memoryview
        material_numbers: Optional[memoryview]


class Result:
    """What ``Vantrel_Result`` reported for a batch, with the channels as arrays.

    Counts (int): ``total_points``, ``total_polygons``, ``total_corners``, ``uv_corners``,
    ``normal_corners``, ``colour_points`` (also ``color_points``), ``material_polygons``,
    ``object_count``. ``status`` is a ``Status`` (``status_names``, ``ok``); ``normals_ok`` and
    ``default_used`` are bools; ``record`` is the raw ``ResultRecord``.

    Channels, NumPy arrays (``NumpyResult``), or typed memoryviews of the same shape where NumPy
    is missing or ``numpy=False`` (``MemoryviewResult``):

    ====================== ======= ====================== =================================
    positions              float32 (total_points, 3)      world space
    corner_point_indices   uint32  (total_corners,)       batch-wide point rows
    corner_counts          uint8   (total_polygons,)      3 or 4
    uvs                    float32 (uv_corners, 2)        or None
    normals                float32 (normal_corners, 3)    or None; scaled by the matrix
    colours / colors       float32 (colour_points, 4)     or None; r, g, b, a
    material_numbers       int16   (material_polygons,)   or None
    ====================== ======= ====================== =================================

    The last four are None when their count is 0 (not requested, not usable or, for colours,
    all white). Polygon i has ``corner_counts[i]`` corners (3 or 4), which follow those of the
    polygons before it in ``corner_point_indices``, ``uvs`` and ``normals``. ``as_int32()``
    gives signed copies of the counts and indices.

    Per visit: ``visits`` holds each visit's ``Appended`` in order, ``empty_visits`` the
    indices of those that appended nothing. Problems: ``problems`` says in words what stopped
    the batch, ``unmapped_materials`` names the scene's materials that the table does not number
    (when the batch was given ``scene_materials``), and ``check()`` raises ``IncompleteError``.

    Lifetime: by default (``result()``) the channels are copies of their own, writable, valid
    after the batch. With ``views=True`` they show the library's memory in place, read-only,
    without a copy, and the result is ``current`` only until the next begin, visit or release:
    then reading a channel through it raises ``ExpiredError`` and every memoryview over that
    memory (slices and casts too) is released. A NumPy array over it cannot be released: while
    one is referenced, a begin or visit raises ``ViewsInUseError`` and a release waits (the
    library frees the memory at the next call of this module once the arrays are gone).
    """

    #: The channels' names: the attributes here, the tool's .npy files and its result.json keys.
    CHANNELS: Tuple[str, ...] = ("positions", "corner_point_indices", "corner_counts", "uvs", "normals", "colours",
                                 "material_numbers")

    if TYPE_CHECKING:
        @property
        def positions(self) -> Union[Float32Array, memoryview]: ...
        @property
        def corner_point_indices(self) -> Union[UInt32Array, memoryview]: ...
        @property
        def corner_counts(self) -> Union[UInt8Array, memoryview]: ...
        @property
        def uvs(self) -> Union[Float32Array, memoryview, None]: ...
        @property
        def normals(self) -> Union[Float32Array, memoryview, None]: ...
        @property
        def colours(self) -> Union[Float32Array, memoryview, None]: ...
        @property
        def colors(self) -> Union[Float32Array, memoryview, None]: ...
        @property
        def material_numbers(self) -> Union[Int16Array, memoryview, None]: ...
    else:
        positions = _channel_property("positions", _CHANNEL_DOCS["positions"] + _LIFETIME)
        corner_point_indices = _channel_property("corner_point_indices",
                                                 _CHANNEL_DOCS["corner_point_indices"] + _LIFETIME)
        corner_counts = _channel_property("corner_counts", _CHANNEL_DOCS["corner_counts"] + _LIFETIME)
        uvs = _channel_property("uvs", _CHANNEL_DOCS["uvs"] + _LIFETIME)
        normals = _channel_property("normals", _CHANNEL_DOCS["normals"] + _LIFETIME)
        colours = _channel_property("colours", _CHANNEL_DOCS["colours"] + _LIFETIME)
        colors = _channel_property("colours", "The colours channel (the same array).")
        material_numbers = _channel_property("material_numbers", _CHANNEL_DOCS["material_numbers"] + _LIFETIME)

    def __init__(self, record: ResultRecord, *, use_numpy: bool, arrays: Optional[_Arrays],
                 visits: Sequence[Appended] = (), unmapped_materials: Sequence[str] = (),
                 memory: Optional[_CopyMemory] = None) -> None:
        self.record = record
        self.version: int = record.version
        self.status = Status(record.status)
        self.normals_ok = bool(record.normalsOk)
        self.object_count: int = record.objectCount
        self.total_points: int = record.totalPoints
        self.total_polygons: int = record.totalPolygons
        self.total_corners: int = record.totalCorners
        self.uv_corners: int = record.uvCorners
        self.normal_corners: int = record.normalCorners
        self.colour_points: int = record.colourPoints
        self.material_polygons: int = record.materialPolygons
        self.default_used = bool(record.defaultUsed)
        self.use_numpy = use_numpy
        self.visits: Tuple[Appended, ...] = tuple(visits)
        self.unmapped_materials: List[str] = list(unmapped_materials) if self.status & Status.MATERIAL_UNMAPPED else []
        self._arrays = arrays  # None: the channels are copies, made here
        self._copies: Dict[str, Channel] = {}
        if arrays is None:
            copies = _Copies(memory if memory is not None else _CopyMemory(), use_numpy)
            for name in _CHANNELS:
                self._copies[name] = self._make(name, copies)
            copies.run()

    def _make(self, name: str, source: Union[_Arrays, _Copies]) -> Channel:
        address_field, layout, rows_field, width, optional = _CHANNELS[name]
        rows = getattr(self.record, rows_field)
        if optional and rows <= 0:
            return None
        return _channel(name, getattr(self.record, address_field), layout, rows, width, source, self.use_numpy)

    def _channel(self, name: str) -> Channel:
        if self._arrays is None:
            return self._copies[name]
        if not self._arrays.current:
            raise ExpiredError(f"Vantrel_Result: {name} was a view of batch arrays that a later begin, visit or "
                               "release has moved or freed; ask for result() without views=True to keep arrays")
        return self._make(name, self._arrays)  # made anew: the result itself holds no view

    @property
    def color_points(self) -> int:
        """``colour_points``: the rows of ``colours``."""
        return self.colour_points

    @property
    def ok(self) -> bool:
        """True when the batch met no problem."""
        return self.status == 0

    @property
    def status_names(self) -> List[str]:
        """The names of the status bits set, e.g. ``["MATERIAL_UNMAPPED"]``; empty when ok."""
        return status_names(self.status)

    @property
    def views(self) -> bool:
        """Whether the channels are views of the library's memory rather than copies."""
        return self._arrays is not None

    @property
    def current(self) -> bool:
        """Whether the channels may be read: always for copies; for views, until the arrays change."""
        return self._arrays is None or self._arrays.current

    @property
    def empty_visits(self) -> List[int]:
        """The indices (into ``visits``) of the visits that appended nothing."""
        return [visit.index for visit in self.visits if visit.empty]

    @property
    def problems(self) -> List[str]:
        """What stopped the batch, in words: one entry per status bit, naming the visit that met it
        and, for unmapped materials, the materials; empty when ok."""
        first = next((visit for visit in self.visits if visit.status), None)
        where = f" (visit {first.index})" if first is not None else ""
        found = []
        for bit, meaning in _STATUS_MEANINGS.items():
            if bit in self.status:
                text = f"{bit.name}{where}: {meaning}"
                if bit is Status.MATERIAL_UNMAPPED:
                    text += (f"; the scene's materials without a number: {', '.join(map(repr, self.unmapped_materials))}"
                             if self.unmapped_materials else
                             "; pass scene_materials= to begin() to have them named")
                found.append(text)
        unknown = self.status & ~sum(b.value for b in _STATUS_MEANINGS)
        if unknown:
            found.append(f"status bits {unknown:#x}{where}: not known to this module")
        return found

    def check(self) -> "Result":
        """Answers the result when the batch met no problem; else raises ``IncompleteError`` with
        ``problems``."""
        if not self.ok:
            raise IncompleteError(self.problems)
        return self

    def unit_normals(self) -> Union[Float32Array, memoryview, None]:
        """The normals scaled to length 1, float32 (normal_corners, 3), or None without normals:
        a copy of its own.

        Each is divided by its length, both in 64-bit floats, and rounded once to a 32-bit float;
        a normal whose length is 0, infinite or NaN is left as it is. NumPy and memoryviews give
        the same bits, and the same as the tool's ``--unit-normals``.
        """
        normals: Any = self.normals
        if normals is None:
            return None
        if self.use_numpy:
            wide = normals.astype(_numpy.float64)
            x, y, z = wide[:, 0], wide[:, 1], wide[:, 2]
            length = _numpy.sqrt(x * x + y * y + z * z)
            length[~((length > 0) & _numpy.isfinite(length))] = 1.0
            unit: Float32Array = (wide / length[:, None]).astype(_numpy.float32)
            return unit
        values = array.array("f")
        for x, y, z in normals.tolist():
            length = math.sqrt(x * x + y * y + z * z)
            if not (length > 0 and math.isfinite(length)):
                length = 1.0
            values.extend((x / length, y / length, z / length))
        return memoryview(values).cast("B").cast("f", (len(values) // 3, 3))

    def as_int32(self) -> Union[NumpyInt32Arrays, MemoryviewInt32Arrays]:
        """Signed 32-bit copies of ``corner_counts``, ``corner_point_indices`` and
        ``material_numbers`` (None without one), as ``Int32Arrays``: ``counts - 4`` is -1 for a
        triangle rather than 255. Raises ``OverflowError`` when a point index would not fit
        (more than 2**31 - 1 points), instead of wrapping it to a negative number."""
        if self.total_points > 2**31 - 1:
            raise OverflowError(f"Result.as_int32: {self.total_points} points: corner point indices above "
                                f"{2**31 - 1} do not fit in int32")
        numbers = self.material_numbers
        arrays: Any = Int32Arrays(_as_int32(self.corner_counts, self.use_numpy),
                                  _as_int32(self.corner_point_indices, self.use_numpy),
                                  None if numbers is None else _as_int32(numbers, self.use_numpy))
        return arrays  # type: ignore[no-any-return]  # typed by the kind of result

    def __repr__(self) -> str:
        kind = "views" if self.views else "copies"
        return (f"<vantrel.Result points={self.total_points} polygons={self.total_polygons} "
                f"corners={self.total_corners} status={self.status!r} {kind}>")


class NumpyResult(Result):
    """A ``Result`` whose channels are NumPy arrays (see ``Result`` for their meaning)."""

    if TYPE_CHECKING:
        @property
        def positions(self) -> Float32Array: ...
        @property
        def corner_point_indices(self) -> UInt32Array: ...
        @property
        def corner_counts(self) -> UInt8Array: ...
        @property
        def uvs(self) -> Optional[Float32Array]: ...
        @property
        def normals(self) -> Optional[Float32Array]: ...
        @property
        def colours(self) -> Optional[Float32Array]: ...
        @property
        def colors(self) -> Optional[Float32Array]: ...
        @property
        def material_numbers(self) -> Optional[Int16Array]: ...
        def unit_normals(self) -> Optional[Float32Array]: ...
        def as_int32(self) -> NumpyInt32Arrays: ...


class MemoryviewResult(Result):
    """A ``Result`` whose channels are typed memoryviews (formats ``f``, ``I``, ``B``, ``h``), for
    interpreters without NumPy or ``Library(numpy=False)``; an empty one is one-dimensional."""

    if TYPE_CHECKING:
        @property
        def positions(self) -> memoryview: ...
        @property
        def corner_point_indices(self) -> memoryview: ...
        @property
        def corner_counts(self) -> memoryview: ...
        @property
        def uvs(self) -> Optional[memoryview]: ...
        @property
        def normals(self) -> Optional[memoryview]: ...
        @property
        def colours(self) -> Optional[memoryview]: ...
        @property
        def colors(self) -> Optional[memoryview]: ...
        @property
        def material_numbers(self) -> Optional[memoryview]: ...
        def unit_normals(self) -> Optional[memoryview]: ...
        def as_int32(self) -> MemoryviewInt32Arrays: ...


# Channel name: record address field, layout, record count field, row width (0: one column), optional.
_CHANNELS: Dict[str, Tuple[str, _Layout, str, int, bool]] = {
    "positions": ("positionData", _FLOAT, "totalPoints", 3, False),
    "corner_point_indices": ("cornerPointIndexData", _UINT32, "totalCorners", 0, False),
    "corner_counts": ("cornerCountData", _UINT8, "totalPolygons", 0, False),
    "uvs": ("uvData", _FLOAT, "uvCorners", 2, True),
    "normals": ("normalData", _FLOAT, "normalCorners", 3, True),
    "colours": ("colourData", _FLOAT, "colourPoints", 4, True),
    "material_numbers": ("materialData", _INT16, "materialPolygons", 0, True),
}


def _channel(name: str, address: Optional[int], layout: _Layout, rows: int, width: int,
             source: Union[_Arrays, _Copies], use_numpy: bool) -> Channel:
    """One channel as an array of shape (rows, width), or (rows,) for width 0: a copy added to
    ``source`` when it is ``_Copies`` (filled by its ``run``), else a read-only view over memory
    that the ``_Arrays`` can withdraw."""
    ctype, fmt, dtype = layout
    count = rows * (width or 1)
    shape = (rows, width) if width else (rows,)
    if count <= 0 or not address:
        if use_numpy:
            return _numpy.empty((0, width) if width else (0,), dtype=dtype)
        return memoryview(bytearray()).cast(fmt)
    nbytes = count * ctypes.sizeof(ctype)
    if isinstance(source, _Copies):
        return source.add(address, layout, shape, count, nbytes)
    memory = source.memory(name, address, nbytes)
    if use_numpy:
        array_view = _numpy.ndarray(shape, dtype=dtype, buffer=memory)  # its base is the ctypes array
        array_view.flags.writeable = False
        return array_view
    return memoryview(memory).cast("B").toreadonly().cast(fmt, shape)


# A copy this large goes into a private mapping of its own, asked for in huge pages: an allocation
# above the C allocator's largest mapping threshold (32 MiB with glibc) is always fresh memory from
# the system, which the system zeroes and faults in page by page (a bytearray's 4 KiB pages of it
# cost a fault each). The mappings of one result are kept for the next one (``_CopyMemory``), so
# that a script running batch after batch copies into memory already in place. The mapping is
# whole huge pages long.
_LARGE_COPY = 32 << 20
_HUGE_PAGE = 2 << 20
_PRIVATE_MAPPINGS = all(hasattr(mmap, name) for name in ("MAP_PRIVATE", "MAP_ANONYMOUS", "MADV_HUGEPAGE"))
# A result copying this many bytes or more shares them between this thread and one more when the
# process may run on more than one core: starting a thread costs some 0.1-0.3 ms.
_SPLIT_COPY = 16 << 20
_MoveT = Tuple[int, int, int]  # a copy's target address, source address and bytes


def _usable_cores() -> int:
    """How many processors this process may run on."""
    counted = getattr(os, "process_cpu_count", None)  # Python 3.13: the affinity where there is one
    if counted is not None:
        return int(counted() or 1)
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # no affinity call (Windows before Python 3.13)
        return os.cpu_count() or 1


class _CopyMemory:
    """The private mappings of the large copies of a session's last result, for the next result.

    A mapping stays the caller's as long as anything refers to it: the arrays made over it (NumPy
    arrays and memoryviews hold it as their base), their slices and views. Once none is left, only
    this object refers to it, and the next result copies into it instead of into fresh memory. A
    result takes the mappings it can use and keeps its own; the others are let go, so what is kept
    beyond the caller's arrays is at most the last result's large copies, until the next result or
    the release.
    """

    def __init__(self) -> None:
        self._kept: List[Tuple[mmap.mmap, int]] = []  # (mapping, its address) of the last result
        self._taken: List[Tuple[mmap.mmap, int]] = []  # those of the result being made

    def take(self, nbytes: int) -> Optional[Tuple[mmap.mmap, int]]:
        """A mapping for ``nbytes``: a kept one that nothing else refers to and that is at most an
        eighth larger, else a new one; None when the system refuses one (the copy then goes to the
        allocator's memory, which raises MemoryError when there is none)."""
        length = -(-nbytes // _HUGE_PAGE) * _HUGE_PAGE
        best = -1
        for index in range(len(self._kept)):
            size = len(self._kept[index][0])
            if length <= size <= length + length // 8 and (best < 0 or size < len(self._kept[best][0])):
                if sys.getrefcount(self._kept[index][0]) <= 2:  # the list and the call: nothing else
                    best = index
        if best >= 0:
            block = self._kept.pop(best)
        else:
            try:
                mapping = mmap.mmap(-1, length, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
            except OSError:  # out of address space or over a limit
                return None
            try:
                mapping.madvise(mmap.MADV_HUGEPAGE)
            except OSError:  # a kernel without transparent huge pages: 4 KiB pages then
                pass
            block = (mapping, ctypes.addressof(ctypes.c_char.from_buffer(mapping)))
        self._taken.append(block)
        return block

    def settle(self) -> None:
        """The mappings taken since the last call become the kept ones."""
        self._kept, self._taken = self._taken, []

    def clear(self) -> None:
        self._kept, self._taken = [], []


class _Copies:
    """The copies of one result: each channel's array is made first and its bytes noted, then
    ``run`` moves every byte at once."""

    def __init__(self, memory: _CopyMemory, use_numpy: bool) -> None:
        self.memory = memory
        self.use_numpy = use_numpy
        self.moves: List[_MoveT] = []

    def add(self, address: int, layout: _Layout, shape: Tuple[int, ...], count: int, nbytes: int) -> Channel:
        """A new array of ``shape`` for the ``nbytes`` at ``address``, to be filled by ``run``."""
        ctype, fmt, dtype = layout
        block = self.memory.take(nbytes) if nbytes >= _LARGE_COPY and _PRIVATE_MAPPINGS else None
        if block is not None:
            mapping, target = block
            if self.use_numpy:
                channel: Channel = _numpy.frombuffer(mapping, dtype=dtype, count=count).reshape(shape)
            else:
                channel = memoryview(mapping)[:nbytes].cast(fmt, shape)
        elif self.use_numpy:
            channel = _numpy.empty(shape, dtype=dtype)
            target = channel.__array_interface__["data"][0]
        else:  # a bytearray copies at once: zeroing one first would cost a pass more
            return memoryview(bytearray((ctypes.c_ubyte * nbytes).from_address(address))).cast(fmt, shape)
        self.moves.append((target, address, nbytes))
        return channel

    def run(self) -> None:
        """Copies the bytes. When there are many and the process may use a second core, a thread of
        its own and this one take them a huge page at a time until none is left: a second core that
        is busy elsewhere then takes fewer, and this thread the rest."""
        self.memory.settle()
        moves, self.moves = self.moves, []
        total = sum(nbytes for _, _, nbytes in moves)
        if total < _SPLIT_COPY or _usable_cores() < 2:
            _move(moves)
            return
        pieces = collections.deque(_pieces(moves))
        helper = threading.Thread(target=_move_pieces, args=(pieces,), name="vantrel copy", daemon=True)
        try:
            helper.start()
            started = True
        except RuntimeError:  # no thread to be had: all here
            started = False
        try:
            _move_pieces(pieces)  # ctypes lets go of the interpreter lock for a memmove: both run at once
        finally:
            if started:  # on an interrupt too: no thread may read the library's memory after this call
                pieces.clear()
                helper.join()


def _pieces(moves: Iterable[_MoveT]) -> Iterator[_MoveT]:
    """The moves cut every huge page from their start, so that no page is written by two threads."""
    for target, source, nbytes in moves:
        for offset in range(0, nbytes, _HUGE_PAGE):
            yield target + offset, source + offset, min(_HUGE_PAGE, nbytes - offset)


def _move_pieces(pieces: Deque[_MoveT]) -> None:
    """Moves pieces taken from the left one at a time until none is left (a deque's popleft is
    atomic: two threads share them)."""
    while True:
        try:
            target, source, nbytes = pieces.popleft()
        except IndexError:
            return
        ctypes.memmove(target, source, nbytes)


def _move(moves: Iterable[_MoveT]) -> None:
    for target, source, nbytes in moves:
        ctypes.memmove(target, source, nbytes)


def _as_int32(channel: Channel, use_numpy: bool) -> Channel:
    if use_numpy:
        return channel.astype(_numpy.int32)
    return memoryview(array.array("i", channel.tolist()))


def _wants_views(views: bool, copy: Optional[bool]) -> bool:
    """``copy`` is the older spelling: copy=False asked for views."""
    if copy is None:
        return views
    if views and copy:
        raise ValueError("result(): views=True and copy=True contradict each other")
    return not copy


_R = TypeVar("_R", bound=Result)


class Batch(Generic[_R]):
    """One extraction batch, begun by ``Library.begin`` and released on ``release`` or at the end
    of a ``with`` block. The library has one batch per process: beginning another on the same
    thread closes this one; another thread's begin waits until this one is released. A batch
    belongs to the thread that began it.
    """

    def __init__(self, library: "Library[_R]", flags: Request, materials: Optional[bytes],
                 table: Optional[Dict[bytes, int]] = None, scene_materials: Optional[Sequence[str]] = None) -> None:
        self._library = library
        self._closed = False
        self.flags = Request(flags)
        self.materials = materials
        self.visits: List[Appended] = []
        self._table = table
        self._scene_materials = list(scene_materials) if scene_materials is not None else None
        answer = library._call("Vantrel_Begin", int(flags), materials)
        if answer != INTERFACE_VERSION:
            raise VantrelError(f"Vantrel_Begin answered {answer}: this module speaks interface {INTERFACE_VERSION}")
        self._last = ResultRecord()  # the counts before the next visit: a begun batch is empty
        _LOCK.acquire()  # held until the batch closes; see _LOCK
        self._holds_lock = True

    @property
    def closed(self) -> bool:
        """True once the batch has been released or replaced."""
        return self._closed

    def _check_open(self, call: str) -> None:
        if self._closed:
            raise VantrelError(f"{call}: this batch has been released or replaced by a newer one")

    def _close(self) -> None:
        self._closed = True
        if self._holds_lock:
            self._holds_lock = False
            try:
                _LOCK.release()
            except RuntimeError:
                raise VantrelError("Vantrel_Release: this batch was begun by another thread; release it there") from None

    def visit(self, script_object: AddressLike, matrix: MatrixLike = None, *, children: bool = True,
              assignments: Union[Assignments, bytes, None] = None, wrap_numbers: bool = False) -> Appended:
        """Extracts a script object's object, and with ``children`` (the default, as the tool) its
        children too, into the batch (``Vantrel_Visit``); answers what it appended (``Appended``:
        offsets and counts of points, polygons, corners; ``empty`` when nothing).

        ``matrix`` is the object's world matrix (see ``vantrel.matrix``; None: identity): the
        object's own local matrix is not applied. ``children=False`` extracts the object alone
        (or its cache), for one visit per object. ``assignments`` stands for the materials of the
        object and its ancestors: a list for ``assignment_string`` (``wrap_numbers`` as there), or
        a ready bytes string. Problems met on the way do not raise; they appear in the answer's
        ``status`` and in ``result().problems``. Raises ``CallError`` when the library refuses
        the call, ``ViewsInUseError`` while a NumPy array from ``result(views=True)`` is held.
        Views of the batch's arrays taken before are withdrawn.
        """
        values = _IDENTITY_VALUES if matrix is None else _Matrix(*matrix12(matrix))
        if isinstance(assignments, bytes):
            text: Optional[bytes] = assignments
        else:
            text = assignment_string(assignments, wrap=wrap_numbers)
        if text is not None and 0 in text:
            raise ValueError("Vantrel_Visit: the assignment string holds a NUL byte, which would end it")
        library = self._library
        with _LOCK:
            self._check_open("Vantrel_Visit")
            library._session.arrays_change("Vantrel_Visit")
            # Straight to the library, not through _call: an open batch never has a release due
            # (a begin clears it, a release closes the batch), and this runs once per object, as
            # does the record after it.
            code = library._dll.Vantrel_Visit(address_of(script_object), values, 1 if children else 0, text)
            if code != 1:
                raise library._call_error("Vantrel_Visit", code)
            after = library._record()
        appended = Appended.between(self._last, after, len(self.visits))
        self._last = after
        self.visits.append(appended)
        return appended

    def _unmapped(self) -> List[str]:
        if self._scene_materials is None or self._table is None:
            return []
        return [name for name in self._scene_materials if self._table.get(name.encode("utf-8"), -1) < 0]

    def result(self, copy: Optional[bool] = None, *, views: bool = False) -> _R:
        """The batch's ``Result`` (``Vantrel_Result``), with arrays of its own; ``views=True`` shows
        the library's memory instead, valid until the next begin, visit or release (``copy=False``
        says the same). Copying costs about what a memcpy of the arrays costs: large copies reuse the
        memory of the last result's once nothing refers to it, and are split across two threads when
        the process may use two cores."""
        with _LOCK:
            self._check_open("Vantrel_Result")
            return self._library._result(_wants_views(views, copy), self)

    def release(self) -> None:
        """Frees the batch's arrays (``Vantrel_Release``). Harmless when already released. While a
        NumPy array from ``result(views=True)`` is held, the memory is freed at the next call of
        this module after it is gone."""
        if not self._closed:
            library = self._library
            with _LOCK:
                session = library._session
                if session.batch is self:
                    session.batch = None
                self._close()
                library._release_arrays()

    def __enter__(self) -> "Batch[_R]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()


# The plug-in's kernels run at the widest vector width the processor has, narrowed (never widened)
# by $VANTREL_VECTOR_WIDTH; the plug-in has no export for it, so the rule is repeated here.
VECTOR_WIDTHS = ("sse2", "avx2", "avx512")
_AVX512_PARTS = ("avx512f", "avx512bw", "avx512dq", "avx512vl")


def _processor_widest() -> str:
    if os.name == "nt":
        present = ctypes.windll.kernel32.IsProcessorFeaturePresent  # type: ignore[attr-defined]
        if not present(40):  # PF_AVX2_INSTRUCTIONS_AVAILABLE
            return "sse2"
        return "avx512" if present(41) else "avx2"  # PF_AVX512F_INSTRUCTIONS_AVAILABLE
    flags: List[str] = []
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
            flags = next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])
    except OSError:
        return "sse2"
    if "avx2" not in flags:
        return "sse2"
    return "avx512" if all(part in flags for part in _AVX512_PARTS) else "avx2"


def vector_width() -> str:
    """The vector width the plug-in's kernels run at in this process: "sse2", "avx2" or "avx512"."""
    widest = _processor_widest()
    asked = os.environ.get("VANTREL_VECTOR_WIDTH", "")
    if asked not in VECTOR_WIDTHS:  # unset, or a value the plug-in ignores
        return widest
    return VECTOR_WIDTHS[min(VECTOR_WIDTHS.index(asked), VECTOR_WIDTHS.index(widest))]


class Library(Generic[_R]):
    """The loaded plug-in library.

    ``path`` is the library file (default: ``$VANTREL_PLUGIN``). The library must also be loaded
    by the host through its plug-in entry for its host calls to work; opening the same file here
    shares that loaded instance, and every ``Library`` on it shares its one batch. ``send_message``
    is the host's plug-in message mechanism, a callable ``send(message_id, data_address)``
    answering True (or 1) when the library answered true; the handshake uses it. ``numpy``: None
    uses NumPy when it can be imported, False always gives memoryviews (typed as such:
    ``MemoryviewResult``). Every call into the library takes one process-wide lock.
    """

    @overload
    def __init__(self: "Library[NumpyResult]", path: Union[str, "os.PathLike[str]", None] = None, *,
                 send_message: Optional[MessageSender] = None, numpy: "Literal[True, None]" = None) -> None: ...

    @overload
    def __init__(self: "Library[MemoryviewResult]", path: Union[str, "os.PathLike[str]", None] = None, *,
                 send_message: Optional[MessageSender] = None, numpy: "Literal[False]") -> None: ...

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None, *,
                 send_message: Optional[MessageSender] = None, numpy: Optional[bool] = None) -> None:
        if path is None:
            path = os.environ.get("VANTREL_PLUGIN")
            if not path:
                raise VantrelError("Library(): no library path: pass one or set $VANTREL_PLUGIN")
        if numpy and not HAVE_NUMPY:
            raise VantrelError("Library(): NumPy was asked for but cannot be imported")
        self.path = os.fspath(path)
        self.send_message = send_message
        self.use_numpy = HAVE_NUMPY if numpy is None else bool(numpy)
        try:
            self._dll = ctypes.CDLL(self.path)
        except OSError as error:
            raise VantrelError(f"Library(): cannot open {self.path}: {error}") from None
        with _LOCK:
            self._session = _SESSIONS.setdefault(self._dll._handle, _Session())
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                raise VantrelError(f"Library(): {self.path} does not export {name}: not the Vantrel plug-in") from None
            function.restype = restype
            function.argtypes = argtypes

    def _call(self, name: str, *args: Any) -> Any:
        with _LOCK:
            if self._session.release_due and name != "Vantrel_Release":
                self._release_arrays()  # a release that waited for views, once they are gone
            return getattr(self._dll, name)(*args)

    def _call_error(self, function: str, code: int) -> CallError:
        """The error for a failure code, saying so when no host has loaded the plug-in: then the
        script library is missing and the library sees no document either."""
        if code in (-1, -2) and self.document() is None:
            return CallError(function, code, _NOT_LOADED)
        return CallError(function, code)

    @property
    def vector_width(self) -> str:
        """The vector width the library's kernels run at: see ``vantrel.vector_width``."""
        return vector_width()

    # ---- batches

    def begin(self, *, uvs: bool = False, normals: bool = False, colours: bool = False, colors: bool = False,
              materials: Union[MaterialTable, bytes, None] = None, default_material: int = 0,
              wrap_numbers: bool = False, scene_materials: Optional[Iterable[str]] = None) -> Batch[_R]:
        """Opens a batch (``Vantrel_Begin``) and answers it; use it in a ``with`` block.

        ``uvs``, ``normals``, ``colours`` (or ``colors``) ask for those channels. ``materials``
        turns material numbering on: a mapping (or pairs) of material names to numbers for
        ``material_table_string`` with ``default_material`` for polygons without a material
        (``wrap_numbers`` as there), or a ready bytes string. None leaves numbering off.
        ``scene_materials``, the names of the scene's materials, lets the result name those
        that the table does not number (``Result.unmapped_materials``). Closes a batch still open
        on this thread; waits for one open on another thread. Raises ``ViewsInUseError`` while a
        NumPy array from an earlier ``result(views=True)`` is held.
        """
        flags = Request(0)
        for asked, bit in ((uvs, Request.UVS), (normals, Request.NORMALS), (colours or colors, Request.COLOURS)):
            if asked:
                flags |= bit
        numbers: Optional[Dict[bytes, int]] = None
        if materials is None:
            table = None
        elif isinstance(materials, bytes):
            table = materials
        else:
            pairs = list(materials.items()) if hasattr(materials, "items") else list(materials)
            table = material_table_string(pairs, default_material, wrap=wrap_numbers)
            numbers = {}
            for name, number in pairs:
                key = name.encode("utf-8") if isinstance(name, str) else bytes(name)
                numbers.setdefault(key, int(number))  # the first entry of a name counts
        if table is not None and 0 in table:
            raise ValueError("Vantrel_Begin: the material table string holds a NUL byte, which would end it")
        with _LOCK:
            session = self._session
            session.arrays_change("Vantrel_Begin")
            if session.batch is not None:
                session.batch._close()
                session.batch = None
            session.release_due = False  # the begin empties the arrays and keeps their memory
            session.batch = Batch(self, flags, table, numbers,
                                  list(scene_materials) if scene_materials is not None else None)
            return session.batch

    batch = begin

    def _record(self) -> ResultRecord:
        """The result record of the open batch; straight to the library, as a visit calls it."""
        record = ResultRecord()
        code = self._dll.Vantrel_Result(ctypes.byref(record))
        if code != 1:
            raise CallError("Vantrel_Result", code)
        if record.version != INTERFACE_VERSION:
            raise VantrelError(f"Vantrel_Result: the result record has version {record.version}, "
                               f"this module reads {INTERFACE_VERSION}")
        return record

    def _result(self, views: bool, batch: Optional[Batch[_R]]) -> _R:
        kind = NumpyResult if self.use_numpy else MemoryviewResult
        with _LOCK:
            record = self._record()
            visits = batch.visits if batch is not None else ()
            unmapped = batch._unmapped() if batch is not None else []
            result = kind(record, use_numpy=self.use_numpy, arrays=self._session.arrays if views else None,
                          visits=visits, unmapped_materials=unmapped, memory=self._session.copy_memory)
        return result  # type: ignore[return-value]

    def result(self, copy: Optional[bool] = None, *, views: bool = False) -> _R:
        """The open batch's ``Result`` (as ``Batch.result``). Raises ``VantrelError`` when no batch
        is open, begun through this module: what the library reports then is an empty batch."""
        with _LOCK:
            batch = self._session.batch
            if batch is None:
                raise VantrelError("Vantrel_Result: no batch is open (never begun, or released): begin one before "
                                   "asking for its result")
            return self._result(_wants_views(views, copy), batch)

    def _release_arrays(self) -> None:
        """``Vantrel_Release`` once no view of the arrays is held, else at the next call that may
        change them."""
        session = self._session
        if session.arrays.withdraw():
            session.release_due = True
            return
        session.arrays.expire()
        session.arrays = _Arrays()
        session.release_due = False
        session.copy_memory.clear()  # a release gives back the memory kept for copies too
        self._call("Vantrel_Release")

    def release(self) -> None:
        """``Vantrel_Release``: frees whatever batch is open (see ``Batch.release``)."""
        with _LOCK:
            if self._session.batch is not None:
                self._session.batch.release()
            else:
                self._release_arrays()

    # ---- objects

    def document(self) -> Optional[DocumentInfo]:
        """The active document's top level as ``DocumentInfo``, or None without an active document."""
        first = ctypes.c_void_p()
        count, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._call("Vantrel_Document", ctypes.byref(first), ctypes.byref(count), ctypes.byref(points),
                          ctypes.byref(polygons))
        if code == 0:
            return None
        return DocumentInfo(first.value, count.value, points.value, polygons.value)

    def object_sizes(self, host_object: AddressLike) -> ObjectSizes:
        """Type and point and polygon counts (-1 unless a polygon object) of a host object."""
        kind, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._call("Vantrel_ObjectSizes", address_of(host_object), ctypes.byref(kind), ctypes.byref(points),
                          ctypes.byref(polygons))
        if code != 1:
            raise CallError("Vantrel_ObjectSizes", code)
        return ObjectSizes(kind.value, points.value, polygons.value)

    def resolve(self, script_object: AddressLike) -> Resolved:
        """The host object behind a script object, with its type and sizes (``Resolved``)."""
        host_object = ctypes.c_void_p()
        kind, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._call("Vantrel_Resolve", address_of(script_object), ctypes.byref(host_object), ctypes.byref(kind),
                          ctypes.byref(points), ctypes.byref(polygons))
        if code != 1:
            raise self._call_error("Vantrel_Resolve", code)
        return Resolved(host_object.value, kind.value, points.value, polygons.value)

    # ---- messages

    def state(self) -> State:
        """The message counters and remembered addresses (``Vantrel_State``)."""
        record = StateRecord()
        answer = self._call("Vantrel_State", ctypes.byref(record))
        if answer != INTERFACE_VERSION or record.version != INTERFACE_VERSION:
            raise VantrelError(f"Vantrel_State answered {answer} with version {record.version}, "
                               f"this module speaks {INTERFACE_VERSION}")
        return State(record.version, record.snapshots, record.handshakeQueries, record.handshakesAnswered,
                     record.messages, record.lastSnapshotData, record.lastHandshakeData,
                     record.snapshotFirstObject)

    def _sender(self, send: Optional[MessageSender], message: str) -> MessageSender:
        send = send or self.send_message
        if send is None:
            raise VantrelError(f"{message}: no message sender: pass send= or give the Library a send_message")
        return send

    def snapshot(self, data: AddressLike = None, send: Optional[MessageSender] = None) -> None:
        """Sends the snapshot message: the library remembers ``data`` (an address, or a handle for
        ``address_of``) and the active document's first object."""
        send = self._sender(send, "the snapshot message")
        with _LOCK:
            answer = send(SNAPSHOT_MESSAGE, address_of(data) or 0)
        if not _answered(answer):
            raise HandshakeError(f"the snapshot message was answered {answer!r}: is the library loaded by this host?")

    def handshake(self, send: Optional[MessageSender] = None, *, snapshot: bool = True,
                  data: AddressLike = None) -> Handshake:
        """Checks that messages reach a loaded library of this interface version.

        With ``snapshot`` it first sends the snapshot message with ``data``; then the handshake
        message with a tagged record. Answers the record's contents as ``Handshake``, after
        checking that it was answered, that its tag is intact, its version is 4, it hands back
        the snapshot's data, and that the library opened here is the one that got the message.
        """
        send = self._sender(send, "the handshake message")
        with _LOCK:
            if snapshot:
                self.snapshot(data, send)
            record = HandshakeRecord(tag=HANDSHAKE_TAG)
            answer = send(HANDSHAKE_MESSAGE, ctypes.addressof(record))
            if record.tag != HANDSHAKE_TAG:
                raise HandshakeError(f"the handshake record's tag was overwritten with {record.tag:#018x}")
            if not _answered(answer) or record.version == 0:
                raise HandshakeError(f"the handshake message was answered {answer!r} and its record was not "
                                     "filled: is the library loaded by this host?")
            if record.version != INTERFACE_VERSION:
                raise HandshakeError(f"the library speaks interface version {record.version}, "
                                     f"this module {INTERFACE_VERSION}")
            expected = address_of(data) or None
            if snapshot and record.snapshotData != expected:
                raise HandshakeError("the handshake does not hand back the snapshot's data: the messages reach "
                                     "another instance of the library")
            if self.state().last_handshake_data != ctypes.addressof(record):
                raise HandshakeError(f"the messages reach another instance of the library than {self.path} "
                                     "opened here: open the file the host loaded")
            return Handshake(record.snapshotData, record.firstObject, record.snapshotCount, record.version)


def open_library(path: Union[str, "os.PathLike[str]", None] = None, *, send_message: Optional[MessageSender] = None,
                 numpy: Optional[bool] = None) -> "Library[Any]":
    """``Library(path, send_message=..., numpy=...)``."""
    make: Any = Library
    return make(path, send_message=send_message, numpy=numpy)  # type: ignore[no-any-return]
