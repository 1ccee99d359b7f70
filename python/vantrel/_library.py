"""The library over ctypes: loading, the batch, the result and the plug-in messages."""

from __future__ import annotations

import array
import ctypes
import enum
import math
import os
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

from ._records import HANDSHAKE_TAG, INTERFACE_VERSION, HandshakeRecord, ResultRecord, StateRecord
from .matrix import MatrixLike, matrix12
from .strings import Assignments, MaterialTable, assignment_string, material_table_string

_numpy: Any
try:
    import numpy as _numpy
except ImportError:  # a host's embedded interpreter often has no NumPy
    _numpy = None

HAVE_NUMPY = _numpy is not None

SNAPSHOT_MESSAGE = 1069973
HANDSHAKE_MESSAGE = 1069972
RELEASE_SCRIPT_HANDLE_MESSAGE = 300002146

#: A channel: a ``numpy.ndarray`` when NumPy is used, else a typed ``memoryview``.
Channel = Any
#: Something that stands for an address: an int, a ctypes pointer or value, None for null, or a
#: script object of the running interpreter (see ``address_of``).
AddressLike = Any
#: The host's plug-in message call: ``send(message_id, data_address)``, answering True or 1 for true.
MessageSender = Callable[[int, Optional[int]], Any]


class Request(enum.IntFlag):
    """The optional channels of a batch."""

    UVS = 0x01
    NORMALS = 0x02
    COLOURS = 0x04


class Status(enum.IntFlag):
    """The problem bits of a batch. The first problem ends extraction for the rest of the batch."""

    UV_TAG_SHORT = 0x02       # a texture-coordinate tag has fewer entries than its object has polygons
    OUT_OF_MEMORY = 0x04      # an output array could not grow
    TOO_MANY_POINTS = 0x08    # more points than 32-bit corner indices can address
    MATERIAL_UNMAPPED = 0x10  # a texture tag's material is missing from the table, or maps to a negative number


def status_names(status: int) -> List[str]:
    """The names of the bits set in a status word, lowest first; a bit without a name as hex."""
    known = {member.value: str(member.name) for member in Status}
    return [known.get(1 << bit, f"{1 << bit:#x}") for bit in range(32) if status & (1 << bit)]


class VantrelError(Exception):
    """Anything that went wrong between this module and the library."""


class ExpiredError(VantrelError):
    """A result's views were read after the batch arrays they show moved or were freed."""


class CallError(VantrelError):
    """An exported function answered a failure code; ``code`` holds it."""

    MEANINGS = {
        0: "a required address argument is null",
        -1: "the interpreter lock cannot be taken (the host's script library, its lock or the lock itself is unavailable)",
        -2: "no interpreter handle could be obtained from the host's script library",
        -3: "the script object could not be converted to a host object (the conversion failed or gave none)",
        -4: "the script object does not wrap a scene object",
    }

    def __init__(self, function: str, code: int) -> None:
        self.function = function
        self.code = code
        meaning = self.MEANINGS.get(code, "an unknown result code")
        super().__init__(f"{function} answered {code}: {meaning}")


class HandshakeError(VantrelError):
    """The plug-in messages did not reach a library of this interface version."""


class DocumentInfo(NamedTuple):
    first_object: Optional[int]
    object_count: int
    point_count: int
    polygon_count: int


class ObjectSizes(NamedTuple):
    type: int
    point_count: int
    polygon_count: int


class Resolved(NamedTuple):
    host_object: Optional[int]
    type: int
    point_count: int
    polygon_count: int


class State(NamedTuple):
    version: int
    snapshots: int
    handshake_queries: int
    handshakes_answered: int
    messages: int
    last_snapshot_data: Optional[int]
    last_handshake_data: Optional[int]
    snapshot_first_object: Optional[int]


class Handshake(NamedTuple):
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
    own points. When the visit met a problem (``status`` not 0) the arrays may hold a part of an
    object, for example its points without its corners.
    """

    point_offset: int
    point_count: int
    polygon_offset: int
    polygon_count: int
    corner_offset: int
    corner_count: int
    object_count: int
    status: Status

    @property
    def points(self) -> slice:
        return slice(self.point_offset, self.point_offset + self.point_count)

    @property
    def polygons(self) -> slice:
        return slice(self.polygon_offset, self.polygon_offset + self.polygon_count)

    @property
    def corners(self) -> slice:
        return slice(self.corner_offset, self.corner_offset + self.corner_count)

    @classmethod
    def between(cls, before: ResultRecord, after: ResultRecord) -> "Appended":
        return cls(before.totalPoints, after.totalPoints - before.totalPoints,
                   before.totalPolygons, after.totalPolygons - before.totalPolygons,
                   before.totalCorners, after.totalCorners - before.totalCorners,
                   after.objectCount - before.objectCount, Status(after.status))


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

# Channel layouts: element ctype, memoryview format, NumPy dtype.
_Layout = Tuple[Any, str, str]
_FLOAT: _Layout = (_c.c_float, "f", "<f4")
_UINT32: _Layout = (_c.c_uint32, "I", "<u4")
_UINT8: _Layout = (_c.c_uint8, "B", "u1")
_INT16: _Layout = (_c.c_int16, "h", "<i2")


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
    """Stands for the batch arrays as they are between two calls that may move or free them (a
    begin, visit or release). Views hand themselves in; when the arrays change, every memoryview
    still alive is released, so that reading it raises instead of showing freed memory."""

    def __init__(self) -> None:
        self.current = True
        self._views: List["weakref.ref[memoryview]"] = []

    def track(self, view: memoryview) -> memoryview:
        self._views.append(weakref.ref(view))
        return view

    def expire(self) -> None:
        self.current = False
        for ref in self._views:
            view = ref()
            if view is not None:
                try:
                    view.release()
                except BufferError:  # something holds its buffer; it cannot be taken back
                    pass
        self._views.clear()


class _Session:
    """The one batch of a loaded library, shared by every ``Library`` opened on the same file."""

    def __init__(self) -> None:
        self.batch: Optional[Batch] = None
        self.arrays = _Arrays()

    def arrays_change(self) -> None:
        """Called before any call that may move or free the arrays."""
        self.arrays.expire()
        self.arrays = _Arrays()


_SESSIONS: Dict[int, _Session] = {}


class _ChannelAttribute:
    """A channel of a Result: read through the Result, it refuses views of arrays that changed."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.slot = "_" + name

    def __get__(self, result: Optional["Result"], owner: type) -> Channel:
        if result is None:
            return self
        result._check_current(self.slot[1:])
        return getattr(result, self.slot)


class Result:
    """What ``Vantrel_Result`` reported, with the channels as arrays.

    Counts: ``total_points``, ``total_polygons``, ``total_corners``, ``uv_corners``,
    ``normal_corners``, ``colour_points``, ``material_polygons``; ``object_count``; ``status``
    (a ``Status``, with ``status_names``); ``normals_ok`` and ``default_used`` (bool); ``record``,
    the raw ResultRecord.

    Channels, as NumPy arrays (or, without NumPy, typed memoryviews of the same shape):

    ====================== ======= ======================
    positions              float32 (total_points, 3)
    corner_point_indices   uint32  (total_corners,)
    corner_counts          uint8   (total_polygons,)
    uvs                    float32 (uv_corners, 2)
    normals                float32 (normal_corners, 3)
    colours                float32 (colour_points, 4)
    material_numbers       int16   (material_polygons,)
    ====================== ======= ======================

    The last four are None when their count is 0 (not requested, not usable or, for colours,
    all white). Polygon i has ``corner_counts[i]`` corners (3 or 4), which follow those of the
    polygons before it in ``corner_point_indices``, ``uvs`` and ``normals``.

    Normals are the host's normals times the cofactor matrix of the world matrix: their length
    follows the matrix's scale and a mirroring matrix turns them round. ``unit_normals()`` gives
    them at length 1.

    By default the channels are copies of their own. A result made with ``views=True`` shows the
    library's memory in place, read-only, and is ``current`` only until the next begin, visit or
    release: after that reading a channel through it raises ``ExpiredError``, and the memoryviews
    it handed out are released (using them raises ``ValueError``). A NumPy view taken out of it
    cannot be taken back: it goes on showing whatever the memory then holds. An empty memoryview
    is one-dimensional (memoryviews cannot have a 0 in their shape).
    """

    positions = _ChannelAttribute()
    corner_point_indices = _ChannelAttribute()
    corner_counts = _ChannelAttribute()
    uvs = _ChannelAttribute()
    normals = _ChannelAttribute()
    colours = _ChannelAttribute()
    material_numbers = _ChannelAttribute()

    def __init__(self, record: ResultRecord, *, use_numpy: bool, arrays: Optional[_Arrays]) -> None:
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
        self._arrays = arrays  # None: the channels are copies

        def channel(address: Optional[int], layout: _Layout, rows: int, width: int, optional: bool) -> Channel:
            if optional and rows <= 0:
                return None
            return _channel(address, layout, rows, width, arrays, use_numpy)

        self._positions = channel(record.positionData, _FLOAT, record.totalPoints, 3, False)
        self._corner_point_indices = channel(record.cornerPointIndexData, _UINT32, record.totalCorners, 0, False)
        self._corner_counts = channel(record.cornerCountData, _UINT8, record.totalPolygons, 0, False)
        self._uvs = channel(record.uvData, _FLOAT, record.uvCorners, 2, True)
        self._normals = channel(record.normalData, _FLOAT, record.normalCorners, 3, True)
        self._colours = channel(record.colourData, _FLOAT, record.colourPoints, 4, True)
        self._material_numbers = channel(record.materialData, _INT16, record.materialPolygons, 0, True)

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

    def _check_current(self, name: str) -> None:
        if not self.current:
            raise ExpiredError(f"{name} was a view of batch arrays that a later begin, visit or release has "
                               "moved or freed; ask for result() without views=True to keep arrays")

    def unit_normals(self) -> Channel:
        """The normals scaled to length 1, float32 (normal_corners, 3), or None without normals.

        Each is divided by its length, both in 64-bit floats, and rounded once to a 32-bit float;
        a normal whose length is 0, infinite or NaN is left as it is. NumPy and memoryviews give
        the same bits, and the same as the tool's ``--unit-normals``.
        """
        normals = self.normals
        if normals is None:
            return None
        if self.use_numpy:
            wide = normals.astype(_numpy.float64)
            x, y, z = wide[:, 0], wide[:, 1], wide[:, 2]
            length = _numpy.sqrt(x * x + y * y + z * z)
            length[~((length > 0) & _numpy.isfinite(length))] = 1.0
            return (wide / length[:, None]).astype(_numpy.float32)
        values = array.array("f")
        for x, y, z in normals.tolist():
            length = math.sqrt(x * x + y * y + z * z)
            if not (length > 0 and math.isfinite(length)):
                length = 1.0
            values.extend((x / length, y / length, z / length))
        return memoryview(values).cast("B").cast("f", (len(values) // 3, 3))

    def __repr__(self) -> str:
        kind = "views" if self.views else "copies"
        return (f"<vantrel.Result points={self.total_points} polygons={self.total_polygons} "
                f"corners={self.total_corners} status={self.status!r} {kind}>")


def _channel(address: Optional[int], layout: _Layout, rows: int, width: int, arrays: Optional[_Arrays],
             use_numpy: bool) -> Channel:
    """One channel as an array of shape (rows, width), or (rows,) for width 0: a copy when
    ``arrays`` is None, else a read-only view tracked by ``arrays``."""
    ctype, fmt, dtype = layout
    count = rows * (width or 1)
    shape = (rows, width) if width else (rows,)
    if count <= 0 or not address:
        if use_numpy:
            return _numpy.empty((0, width) if width else (0,), dtype=dtype)
        return memoryview(bytearray()).cast(fmt)
    nbytes = count * ctypes.sizeof(ctype)
    raw = (ctypes.c_ubyte * nbytes).from_address(address)
    if use_numpy:
        view = _numpy.frombuffer(raw, dtype=dtype, count=count).reshape(shape)
        if arrays is None:
            return view.copy()
        view.flags.writeable = False
        return view
    if arrays is None:
        return memoryview(bytearray(raw)).cast(fmt, shape)
    return arrays.track(memoryview(raw).cast("B").toreadonly().cast(fmt, shape))


def _wants_views(views: bool, copy: Optional[bool]) -> bool:
    """``copy`` is the older spelling: copy=False asked for views."""
    if copy is None:
        return views
    if views and copy:
        raise ValueError("views=True and copy=True contradict each other")
    return not copy


class Batch:
    """One extraction batch, begun by ``Library.begin`` and released on ``release`` or at the end
    of a ``with`` block. The library has one batch per process: beginning another closes this one.
    """

    def __init__(self, library: "Library", flags: Request, materials: Optional[bytes]) -> None:
        self._library = library
        self._closed = False
        self.flags = Request(flags)
        self.materials = materials
        answer = library._dll.Vantrel_Begin(int(flags), materials)
        if answer != INTERFACE_VERSION:
            raise VantrelError(f"Vantrel_Begin answered {answer}, this module speaks interface {INTERFACE_VERSION}")

    @property
    def closed(self) -> bool:
        return self._closed

    def _check_open(self) -> None:
        if self._closed:
            raise VantrelError("this batch has been released or replaced by a newer one")

    def visit(self, script_object: AddressLike, matrix: MatrixLike = None, *, children: bool = False,
              assignments: Union[Assignments, bytes, None] = None, wrap_numbers: bool = False) -> Appended:
        """Extracts a script object's object (and, with ``children``, its children) into the batch
        and answers what it appended (``Appended``: offsets and counts of points, polygons, corners).

        ``matrix`` is the object's world matrix (see ``vantrel.matrix``; None: identity): the
        object's own local matrix is not applied. ``assignments`` stands for the materials of the
        object and its ancestors: a list for ``assignment_string`` (``wrap_numbers`` as there), or
        a ready bytes string. Problems met on the way do not raise; they appear in the answer's
        ``status`` and in ``result().status``. Raises ``CallError`` when the library refuses the
        call. Views of the batch's arrays taken before expire.
        """
        self._check_open()
        values = (ctypes.c_double * 12)(*matrix12(matrix))
        if isinstance(assignments, bytes):
            text: Optional[bytes] = assignments
        else:
            text = assignment_string(assignments, wrap=wrap_numbers)
        if text is not None and 0 in text:
            raise ValueError("the assignment string holds a NUL byte, which would end it")
        before = self._library._record()
        self._library._session.arrays_change()
        code = self._library._dll.Vantrel_Visit(address_of(script_object), values, 1 if children else 0, text)
        if code != 1:
            raise CallError("Vantrel_Visit", code)
        return Appended.between(before, self._library._record())

    def result(self, copy: Optional[bool] = None, *, views: bool = False) -> Result:
        """The batch's ``Result``, with arrays of its own; ``views=True`` shows the library's memory
        instead, valid until the next begin, visit or release (``copy=False`` says the same)."""
        self._check_open()
        return self._library._result(_wants_views(views, copy))

    def release(self) -> None:
        """Frees the batch's arrays. Harmless when already released."""
        if not self._closed:
            self._closed = True
            session = self._library._session
            if session.batch is self:
                session.batch = None
            session.arrays_change()
            self._library._dll.Vantrel_Release()

    def __enter__(self) -> "Batch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()


class Library:
    """The loaded plug-in library.

    ``path`` is the library file (default: ``$VANTREL_PLUGIN``). The library must also be loaded
    by the host through its plug-in entry for its host calls to work; opening the same file here
    shares that loaded instance, and every ``Library`` on it shares its one batch. ``send_message``
    is the host's plug-in message mechanism, a callable ``send(message_id, data_address)``
    answering True (or 1) when the library answered true; the handshake uses it. ``numpy``: None
    uses NumPy when it can be imported, False always gives memoryviews.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None, *,
                 send_message: Optional[MessageSender] = None, numpy: Optional[bool] = None) -> None:
        if path is None:
            path = os.environ.get("VANTREL_PLUGIN")
            if not path:
                raise VantrelError("no library path: pass one or set $VANTREL_PLUGIN")
        if numpy and not HAVE_NUMPY:
            raise VantrelError("NumPy was asked for but cannot be imported")
        self.path = os.fspath(path)
        self.send_message = send_message
        self.use_numpy = HAVE_NUMPY if numpy is None else bool(numpy)
        self._dll = ctypes.CDLL(self.path)
        self._session = _SESSIONS.setdefault(self._dll._handle, _Session())
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes

    # ---- batches

    def begin(self, *, uvs: bool = False, normals: bool = False, colours: bool = False,
              materials: Union[MaterialTable, bytes, None] = None, default_material: int = 0,
              wrap_numbers: bool = False) -> Batch:
        """Opens a batch (``Vantrel_Begin``) and answers it; use it in a ``with`` block.

        ``uvs``, ``normals``, ``colours`` ask for those channels. ``materials`` turns material
        numbering on: a mapping (or pairs) of material names to numbers for
        ``material_table_string`` with ``default_material`` for polygons without a material
        (``wrap_numbers`` as there), or a ready bytes string. None leaves numbering off. Closes a
        batch still open and expires the views of its arrays.
        """
        flags = Request(0)
        for asked, bit in ((uvs, Request.UVS), (normals, Request.NORMALS), (colours, Request.COLOURS)):
            if asked:
                flags |= bit
        if materials is None:
            table = None
        elif isinstance(materials, bytes):
            table = materials
        else:
            table = material_table_string(materials, default_material, wrap=wrap_numbers)
        if table is not None and 0 in table:
            raise ValueError("the material table string holds a NUL byte, which would end it")
        session = self._session
        if session.batch is not None:
            session.batch._closed = True
            session.batch = None
        session.arrays_change()
        session.batch = Batch(self, flags, table)
        return session.batch

    batch = begin

    def _record(self) -> ResultRecord:
        record = ResultRecord()
        code = self._dll.Vantrel_Result(ctypes.byref(record))
        if code != 1:
            raise CallError("Vantrel_Result", code)
        if record.version != INTERFACE_VERSION:
            raise VantrelError(f"the result record has version {record.version}, this module reads {INTERFACE_VERSION}")
        return record

    def _result(self, views: bool) -> Result:
        return Result(self._record(), use_numpy=self.use_numpy, arrays=self._session.arrays if views else None)

    def result(self, copy: Optional[bool] = None, *, views: bool = False) -> Result:
        """The open batch's ``Result`` (as ``Batch.result``). Raises ``VantrelError`` when no batch
        is open, begun through this module: what the library reports then is an empty batch."""
        if self._session.batch is None:
            raise VantrelError("no batch is open (never begun, or released): begin one before asking for its result")
        return self._result(_wants_views(views, copy))

    def release(self) -> None:
        """``Vantrel_Release``: frees whatever batch is open."""
        if self._session.batch is not None:
            self._session.batch.release()
        else:
            self._session.arrays_change()
            self._dll.Vantrel_Release()

    # ---- objects

    def document(self) -> Optional[DocumentInfo]:
        """The active document's top level as ``DocumentInfo``, or None without an active document."""
        first = ctypes.c_void_p()
        count, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._dll.Vantrel_Document(ctypes.byref(first), ctypes.byref(count), ctypes.byref(points),
                                          ctypes.byref(polygons))
        if code == 0:
            return None
        return DocumentInfo(first.value, count.value, points.value, polygons.value)

    def object_sizes(self, host_object: AddressLike) -> ObjectSizes:
        """Type and point and polygon counts (-1 unless a polygon object) of a host object."""
        kind, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._dll.Vantrel_ObjectSizes(address_of(host_object), ctypes.byref(kind), ctypes.byref(points),
                                             ctypes.byref(polygons))
        if code != 1:
            raise CallError("Vantrel_ObjectSizes", code)
        return ObjectSizes(kind.value, points.value, polygons.value)

    def resolve(self, script_object: AddressLike) -> Resolved:
        """The host object behind a script object, with its type and sizes (``Resolved``)."""
        host_object = ctypes.c_void_p()
        kind, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._dll.Vantrel_Resolve(address_of(script_object), ctypes.byref(host_object), ctypes.byref(kind),
                                         ctypes.byref(points), ctypes.byref(polygons))
        if code != 1:
            raise CallError("Vantrel_Resolve", code)
        return Resolved(host_object.value, kind.value, points.value, polygons.value)

    # ---- messages

    def state(self) -> State:
        """The message counters and remembered addresses (``Vantrel_State``)."""
        record = StateRecord()
        answer = self._dll.Vantrel_State(ctypes.byref(record))
        if answer != INTERFACE_VERSION or record.version != INTERFACE_VERSION:
            raise VantrelError(f"Vantrel_State answered {answer} with version {record.version}, "
                               f"this module speaks {INTERFACE_VERSION}")
        return State(record.version, record.snapshots, record.handshakeQueries, record.handshakesAnswered,
                     record.messages, record.lastSnapshotData, record.lastHandshakeData,
                     record.snapshotFirstObject)

    def _sender(self, send: Optional[MessageSender]) -> MessageSender:
        send = send or self.send_message
        if send is None:
            raise VantrelError("no message sender: pass send= or give the Library a send_message")
        return send

    def snapshot(self, data: AddressLike = None, send: Optional[MessageSender] = None) -> None:
        """Sends the snapshot message: the library remembers ``data`` (an address, or a handle for
        ``address_of``) and the active document's first object."""
        answer = self._sender(send)(SNAPSHOT_MESSAGE, address_of(data) or 0)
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
        send = self._sender(send)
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
            raise HandshakeError(f"the library speaks interface version {record.version}, this module {INTERFACE_VERSION}")
        expected = address_of(data) or None
        if snapshot and record.snapshotData != expected:
            raise HandshakeError("the handshake does not hand back the snapshot's data: the messages reach "
                                 "another instance of the library")
        if self.state().last_handshake_data != ctypes.addressof(record):
            raise HandshakeError(f"the messages reach another instance of the library than {self.path} "
                                 "opened here: open the file the host loaded")
        return Handshake(record.snapshotData, record.firstObject, record.snapshotCount, record.version)


def open_library(path: Union[str, "os.PathLike[str]", None] = None, *, send_message: Optional[MessageSender] = None,
                 numpy: Optional[bool] = None) -> Library:
    """``Library(path, send_message=..., numpy=...)``."""
    return Library(path, send_message=send_message, numpy=numpy)
