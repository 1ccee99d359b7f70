"""The library over ctypes: loading, the batch, the result and the plug-in messages."""

import ctypes
import enum
import os
from collections import namedtuple

from ._records import HANDSHAKE_TAG, INTERFACE_VERSION, HandshakeRecord, ResultRecord, StateRecord
from .matrix import matrix12
from .strings import assignment_string, material_table_string

try:
    import numpy as _numpy
except ImportError:  # a host's embedded interpreter often has no NumPy
    _numpy = None

HAVE_NUMPY = _numpy is not None

SNAPSHOT_MESSAGE = 1069973
HANDSHAKE_MESSAGE = 1069972
RELEASE_SCRIPT_HANDLE_MESSAGE = 300002146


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


class VantrelError(Exception):
    """Anything that went wrong between this module and the library."""


class CallError(VantrelError):
    """An exported function answered a failure code; ``code`` holds it."""

    MEANINGS = {
        0: "a required address argument is null",
        -1: "the interpreter lock cannot be taken (the host's script library, its lock or the lock itself is unavailable)",
        -2: "no interpreter handle could be obtained from the host's script library",
        -3: "the script object could not be converted to a host object (the conversion failed or gave none)",
        -4: "the script object does not wrap a scene object",
    }

    def __init__(self, function, code):
        self.function = function
        self.code = code
        meaning = self.MEANINGS.get(code, "an unknown result code")
        super().__init__(f"{function} answered {code}: {meaning}")


class HandshakeError(VantrelError):
    """The plug-in messages did not reach a library of this interface version."""


DocumentInfo = namedtuple("DocumentInfo", "first_object object_count point_count polygon_count")
ObjectSizes = namedtuple("ObjectSizes", "type point_count polygon_count")
Resolved = namedtuple("Resolved", "host_object type point_count polygon_count")
State = namedtuple("State", "version snapshots handshake_queries handshakes_answered messages "
                            "last_snapshot_data last_handshake_data snapshot_first_object")
Handshake = namedtuple("Handshake", "snapshot_data first_object snapshot_count version")

_c = ctypes
_PROTOTYPES = {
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

# Channel layouts: element ctype, memoryview format, NumPy dtype, values per item.
_FLOAT = (_c.c_float, "f", "<f4")
_UINT32 = (_c.c_uint32, "I", "<u4")
_UINT8 = (_c.c_uint8, "B", "u1")
_INT16 = (_c.c_int16, "h", "<i2")


def address_of(value):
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


def _answered(answer):
    """Whether a message sender's answer says the message was answered true."""
    return answer is True or (isinstance(answer, int) and not isinstance(answer, bool) and answer == 1)


class Result:
    """What ``Vantrel_Result`` reported, with the channels as arrays.

    Counts: ``total_points``, ``total_polygons``, ``total_corners``, ``uv_corners``,
    ``normal_corners``, ``colour_points``, ``material_polygons``; ``object_count``; ``status``
    (a ``Status``); ``normals_ok`` and ``default_used`` (bool); ``record``, the raw ResultRecord.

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

    Unless copied, the arrays are read-only views of the library's memory, valid only until the
    next begin, visit or release of a batch (or the end of the plug-in); after that they show
    whatever the memory then holds. Ask for ``copy=True`` to keep them. An empty memoryview is
    one-dimensional (memoryviews cannot have a 0 in their shape).
    """

    def __init__(self, record, copy, use_numpy):
        self.record = record
        self.version = record.version
        self.status = Status(record.status)
        self.normals_ok = bool(record.normalsOk)
        self.object_count = record.objectCount
        self.total_points = record.totalPoints
        self.total_polygons = record.totalPolygons
        self.total_corners = record.totalCorners
        self.uv_corners = record.uvCorners
        self.normal_corners = record.normalCorners
        self.colour_points = record.colourPoints
        self.material_polygons = record.materialPolygons
        self.default_used = bool(record.defaultUsed)

        def channel(address, layout, rows, width, optional):
            if optional and rows <= 0:
                return None
            return _channel(address, layout, rows, width, copy, use_numpy)

        self.positions = channel(record.positionData, _FLOAT, record.totalPoints, 3, False)
        self.corner_point_indices = channel(record.cornerPointIndexData, _UINT32, record.totalCorners, 0, False)
        self.corner_counts = channel(record.cornerCountData, _UINT8, record.totalPolygons, 0, False)
        self.uvs = channel(record.uvData, _FLOAT, record.uvCorners, 2, True)
        self.normals = channel(record.normalData, _FLOAT, record.normalCorners, 3, True)
        self.colours = channel(record.colourData, _FLOAT, record.colourPoints, 4, True)
        self.material_numbers = channel(record.materialData, _INT16, record.materialPolygons, 0, True)

    @property
    def ok(self):
        """True when the batch met no problem."""
        return self.status == 0

    def __repr__(self):
        return (f"<vantrel.Result points={self.total_points} polygons={self.total_polygons} "
                f"corners={self.total_corners} status={self.status!r}>")


def _channel(address, layout, rows, width, copy, use_numpy):
    """One channel as an array of shape (rows, width), or (rows,) for width 0."""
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
        if copy:
            return view.copy()
        view.flags.writeable = False
        return view
    if copy:
        return memoryview(bytearray(raw)).cast(fmt, shape)
    return memoryview(raw).cast("B").toreadonly().cast(fmt, shape)


class Batch:
    """One extraction batch, begun by ``Library.begin`` and released on ``release`` or at the end
    of a ``with`` block. The library has one batch per process: beginning another closes this one.
    """

    def __init__(self, library, flags, materials):
        self._library = library
        self._closed = False
        self.flags = Request(flags)
        self.materials = materials
        answer = library._dll.Vantrel_Begin(int(flags), materials)
        if answer != INTERFACE_VERSION:
            raise VantrelError(f"Vantrel_Begin answered {answer}, this module speaks interface {INTERFACE_VERSION}")

    @property
    def closed(self):
        return self._closed

    def _check_open(self):
        if self._closed:
            raise VantrelError("this batch has been released or replaced by a newer one")

    def visit(self, script_object, matrix=None, *, children=False, assignments=None):
        """Extracts a script object's object (and, with ``children``, its children) into the batch.

        ``matrix`` is the object's world matrix (see ``vantrel.matrix``; None: identity): the
        object's own local matrix is not applied. ``assignments`` stands for the materials of the
        object and its ancestors: a list for ``assignment_string``, or a ready bytes string.
        Problems met on the way do not raise; they appear in ``result().status``. Raises
        ``CallError`` when the library refuses the call.
        """
        self._check_open()
        values = (ctypes.c_double * 12)(*matrix12(matrix))
        text = assignments if isinstance(assignments, bytes) else assignment_string(assignments)
        if text is not None and 0 in text:
            raise ValueError("the assignment string holds a NUL byte, which would end it")
        code = self._library._dll.Vantrel_Visit(address_of(script_object), values, 1 if children else 0, text)
        if code != 1:
            raise CallError("Vantrel_Visit", code)

    def result(self, copy=False):
        """The batch's ``Result``: views valid until the next begin, visit or release; ``copy``
        gives arrays of their own."""
        self._check_open()
        return self._library.result(copy=copy)

    def release(self):
        """Frees the batch's arrays. Harmless when already released."""
        if not self._closed:
            self._closed = True
            if self._library._batch is self:
                self._library._batch = None
            self._library._dll.Vantrel_Release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False


class Library:
    """The loaded plug-in library.

    ``path`` is the library file (default: ``$VANTREL_PLUGIN``). The library must also be loaded
    by the host through its plug-in entry for its host calls to work; opening the same file here
    shares that loaded instance. ``send_message`` is the host's plug-in message mechanism, a
    callable ``send(message_id, data_address)`` answering True (or 1) when the library answered
    true; the handshake uses it. ``numpy``: None uses NumPy when it can be imported, False always
    gives memoryviews.
    """

    def __init__(self, path=None, *, send_message=None, numpy=None):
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
        self._batch = None
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes

    # ---- batches

    def begin(self, *, uvs=False, normals=False, colours=False, materials=None, default_material=0):
        """Opens a batch (``Vantrel_Begin``) and answers it; use it in a ``with`` block.

        ``uvs``, ``normals``, ``colours`` ask for those channels. ``materials`` turns material
        numbering on: a mapping (or pairs) of material names to numbers for
        ``material_table_string`` with ``default_material`` for polygons without a material, or a
        ready bytes string. None leaves numbering off.
        """
        flags = (Request.UVS if uvs else 0) | (Request.NORMALS if normals else 0) | (Request.COLOURS if colours else 0)
        if materials is None:
            table = None
        elif isinstance(materials, bytes):
            table = materials
        else:
            table = material_table_string(materials, default_material)
        if table is not None and 0 in table:
            raise ValueError("the material table string holds a NUL byte, which would end it")
        if self._batch is not None:
            self._batch._closed = True
        self._batch = Batch(self, flags, table)
        return self._batch

    batch = begin

    def result(self, copy=False):
        """``Vantrel_Result`` as a ``Result``; it may be read at any time."""
        record = ResultRecord()
        code = self._dll.Vantrel_Result(ctypes.byref(record))
        if code != 1:
            raise CallError("Vantrel_Result", code)
        if record.version != INTERFACE_VERSION:
            raise VantrelError(f"the result record has version {record.version}, this module reads {INTERFACE_VERSION}")
        return Result(record, copy, self.use_numpy)

    def release(self):
        """``Vantrel_Release``: frees whatever batch is open."""
        if self._batch is not None:
            self._batch.release()
        else:
            self._dll.Vantrel_Release()

    # ---- objects

    def document(self):
        """The active document's top level as ``DocumentInfo``, or None without an active document."""
        first = ctypes.c_void_p()
        count, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._dll.Vantrel_Document(ctypes.byref(first), ctypes.byref(count), ctypes.byref(points),
                                          ctypes.byref(polygons))
        if code == 0:
            return None
        return DocumentInfo(first.value, count.value, points.value, polygons.value)

    def object_sizes(self, host_object):
        """Type and point and polygon counts (-1 unless a polygon object) of a host object."""
        kind, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._dll.Vantrel_ObjectSizes(address_of(host_object), ctypes.byref(kind), ctypes.byref(points),
                                             ctypes.byref(polygons))
        if code != 1:
            raise CallError("Vantrel_ObjectSizes", code)
        return ObjectSizes(kind.value, points.value, polygons.value)

    def resolve(self, script_object):
        """The host object behind a script object, with its type and sizes (``Resolved``)."""
        host_object = ctypes.c_void_p()
        kind, points, polygons = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        code = self._dll.Vantrel_Resolve(address_of(script_object), ctypes.byref(host_object), ctypes.byref(kind),
                                         ctypes.byref(points), ctypes.byref(polygons))
        if code != 1:
            raise CallError("Vantrel_Resolve", code)
        return Resolved(host_object.value, kind.value, points.value, polygons.value)

    # ---- messages

    def state(self):
        """The message counters and remembered addresses (``Vantrel_State``)."""
        record = StateRecord()
        answer = self._dll.Vantrel_State(ctypes.byref(record))
        if answer != INTERFACE_VERSION or record.version != INTERFACE_VERSION:
            raise VantrelError(f"Vantrel_State answered {answer} with version {record.version}, "
                               f"this module speaks {INTERFACE_VERSION}")
        return State(record.version, record.snapshots, record.handshakeQueries, record.handshakesAnswered,
                     record.messages, record.lastSnapshotData, record.lastHandshakeData,
                     record.snapshotFirstObject)

    def _sender(self, send):
        send = send or self.send_message
        if send is None:
            raise VantrelError("no message sender: pass send= or give the Library a send_message")
        return send

    def snapshot(self, data=None, send=None):
        """Sends the snapshot message: the library remembers ``data`` (an address, or a handle for
        ``address_of``) and the active document's first object."""
        answer = self._sender(send)(SNAPSHOT_MESSAGE, address_of(data) or 0)
        if not _answered(answer):
            raise HandshakeError(f"the snapshot message was answered {answer!r}: is the library loaded by this host?")

    def handshake(self, send=None, *, snapshot=True, data=None):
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


def open_library(path=None, **options):
    """``Library(path, **options)``."""
    return Library(path, **options)
