"""ctypes mirrors of the records that cross between the library and its caller.

Every record is little-endian with natural alignment; the caller allocates it. The field names
are those of the C header (include/vantrel/vantrel.h).
"""

import ctypes

__all__ = ["ResultRecord", "StateRecord", "HandshakeRecord", "HANDSHAKE_TAG", "INTERFACE_VERSION"]

INTERFACE_VERSION = 4

#: "VANTRLHS" read as one big-endian number; in memory the bytes read "SHLRTNAV".
HANDSHAKE_TAG = int.from_bytes(b"VANTRLHS", "big")


class ResultRecord(ctypes.Structure):
    """Filled by ``Vantrel_Result``: counts, status and the addresses of the seven arrays."""

    _fields_ = [
        ("version", ctypes.c_uint32),
        ("status", ctypes.c_uint32),
        ("normalsOk", ctypes.c_uint32),
        ("objectCount", ctypes.c_uint32),
        ("totalPoints", ctypes.c_int64),
        ("totalPolygons", ctypes.c_int64),
        ("totalCorners", ctypes.c_int64),
        ("uvCorners", ctypes.c_int64),
        ("normalCorners", ctypes.c_int64),
        ("colourPoints", ctypes.c_int64),
        ("positionData", ctypes.c_void_p),
        ("cornerPointIndexData", ctypes.c_void_p),
        ("cornerCountData", ctypes.c_void_p),
        ("uvData", ctypes.c_void_p),
        ("normalData", ctypes.c_void_p),
        ("colourData", ctypes.c_void_p),
        ("materialPolygons", ctypes.c_int64),
        ("materialData", ctypes.c_void_p),
        ("defaultUsed", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class StateRecord(ctypes.Structure):
    """Filled by ``Vantrel_State``: the plug-in message counters and remembered addresses."""

    _fields_ = [
        ("version", ctypes.c_uint32),
        ("snapshots", ctypes.c_uint32),
        ("handshakeQueries", ctypes.c_uint32),
        ("handshakesAnswered", ctypes.c_uint32),
        ("messages", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("lastSnapshotData", ctypes.c_void_p),
        ("lastHandshakeData", ctypes.c_void_p),
        ("snapshotFirstObject", ctypes.c_void_p),
    ]


class HandshakeRecord(ctypes.Structure):
    """The data of the handshake message: the caller sets ``tag``, the library fills the rest."""

    _fields_ = [
        ("tag", ctypes.c_uint64),
        ("snapshotData", ctypes.c_void_p),
        ("firstObject", ctypes.c_void_p),
        ("snapshotCount", ctypes.c_uint32),
        ("version", ctypes.c_uint32),
    ]


# Checked at import, also under python -O: a wrong layout would read garbage.
for _record, _size in ((ResultRecord, 136), (StateRecord, 48), (HandshakeRecord, 32)):
    if ctypes.sizeof(_record) != _size:
        raise ImportError(f"{_record.__name__} is {ctypes.sizeof(_record)} bytes, the library's is {_size}")
del _record, _size
