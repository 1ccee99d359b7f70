"""Vantrel for script writers: the plug-in library's exported functions over ctypes.

A host script turns scene objects into flat mesh arrays in one native pass::

    import vantrel

    lib = vantrel.Library("/path/to/vantrel.so", send_message=send)  # or $VANTREL_PLUGIN
    lib.handshake()                        # messages reach a loaded library of interface 4
    with lib.batch(uvs=True, normals=True, materials={"Wood": 1, "Steel": 2}) as batch:
        part = batch.visit(script_object, world_matrix, assignments=[(1, [])])  # children too
        result = batch.result()            # arrays of their own, kept after the batch
    result.check()                         # IncompleteError naming what stopped the batch
    result.positions[part.points]          # float32, (points, 3), world space

The channels are NumPy arrays when NumPy can be imported and typed memoryviews otherwise, so
the module runs on the standard library alone (see ``Result``, ``NumpyResult`` and
``MemoryviewResult``). ``result(views=True)`` shows the library's memory in place instead of
copying, valid until the next begin, visit or release. Matrices: see ``vantrel.matrix``. Every
call into the library takes one process-wide lock, and an open batch holds it.
"""

from ._library import (
    HANDSHAKE_MESSAGE,
    HAVE_NUMPY,
    RELEASE_SCRIPT_HANDLE_MESSAGE,
    SNAPSHOT_MESSAGE,
    VECTOR_WIDTHS,
    Appended,
    Batch,
    CallError,
    DocumentInfo,
    ExpiredError,
    Handshake,
    HandshakeError,
    IncompleteError,
    Int32Arrays,
    Library,
    MemoryviewResult,
    NumpyResult,
    ObjectSizes,
    Request,
    Resolved,
    Result,
    State,
    Status,
    VantrelError,
    ViewsInUseError,
    address_of,
    open_library,
    status_names,
    vector_width,
)
from ._version import __version__
from ._records import HANDSHAKE_TAG, INTERFACE_VERSION, HandshakeRecord, ResultRecord, StateRecord
from .matrix import IDENTITY, matrix12
from .strings import (
    FIELD_SEPARATOR,
    RECORD_SEPARATOR,
    assignment_string,
    material_table_string,
    wrapped_material_number,
)

# vantrel.open(path) reads as the ecosystem expects; it is left out of __all__ so that
# `from vantrel import *` does not hide the built-in open.
open = open_library  # noqa: A001

__all__ = [
    "Appended", "Batch", "CallError", "DocumentInfo", "ExpiredError", "Handshake", "HandshakeError",
    "HandshakeRecord", "IncompleteError", "Int32Arrays", "Library", "MemoryviewResult", "NumpyResult", "ObjectSizes", "Request", "Resolved", "Result", "ResultRecord", "State",
    "StateRecord", "Status", "VantrelError", "ViewsInUseError", "address_of", "assignment_string", "material_table_string",
    "matrix12", "open_library", "status_names", "vector_width", "wrapped_material_number", "FIELD_SEPARATOR",
    "HANDSHAKE_MESSAGE", "HANDSHAKE_TAG", "HAVE_NUMPY", "IDENTITY", "INTERFACE_VERSION", "RECORD_SEPARATOR",
    "RELEASE_SCRIPT_HANDLE_MESSAGE", "SNAPSHOT_MESSAGE", "VECTOR_WIDTHS", "__version__",
]
