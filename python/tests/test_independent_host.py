"""A second, independent host written in pure Python ctypes from the binary contract alone (it
uses nothing of the project's stand-in host): it builds the interface record with its 37 tables,
an allocator that tracks every block, texts, paths, the script library record and one polygon
object, loads a fresh copy of the plug-in, runs one batch, ends the plug-in and checks that
every block, text and path came back."""

import ctypes
import os
import shutil
import struct
import tempfile
import unittest
from ctypes import CFUNCTYPE, POINTER, c_char_p, c_double, c_float, c_int32, c_int64, c_uint8, c_uint32, c_void_p

Bool = c_uint8

# Tables 0..10: one list of (name, prototype) per table, in the contract's order.
TABLES = [
    [("Realloc", CFUNCTYPE(c_void_p, c_void_p, c_int64, c_void_p)), ("Free", CFUNCTYPE(None, c_void_p)),
     ("DebugOutput", CFUNCTYPE(None, c_char_p))],
    [("GetCString", CFUNCTYPE(Bool, c_void_p, c_int32, POINTER(c_void_p), POINTER(c_int64))),
     ("ReleaseText", CFUNCTYPE(None, c_void_p))],
    [("GetActiveDocument", CFUNCTYPE(c_void_p)), ("GetFirstObject", CFUNCTYPE(c_void_p, c_void_p))],
    [("GetNext", CFUNCTYPE(c_void_p, c_void_p)), ("GetType", CFUNCTYPE(c_int32, c_void_p)),
     ("IsInstanceOf", CFUNCTYPE(Bool, c_void_p, c_int32)), ("GetName", CFUNCTYPE(c_void_p, c_void_p))],
    [("GetDown", CFUNCTYPE(c_void_p, c_void_p)), ("GetMl", CFUNCTYPE(c_void_p, c_void_p)),
     ("GetCache", CFUNCTYPE(c_void_p, c_void_p)), ("GetDeformCache", CFUNCTYPE(c_void_p, c_void_p)),
     ("GetFirstTag", CFUNCTYPE(c_void_p, c_void_p)), ("GetTag", CFUNCTYPE(c_void_p, c_void_p, c_int32, c_int32)),
     ("GetDataCount", CFUNCTYPE(c_int32, c_void_p, c_int32)),
     ("ObjectGetDataR", CFUNCTYPE(c_void_p, c_void_p, c_int32, c_int32))],
    [("GetEntryCount", CFUNCTYPE(c_int32, c_void_p)), ("GetEntrySize", CFUNCTYPE(c_int32, c_void_p)),
     ("TagGetDataR", CFUNCTYPE(c_void_p, c_void_p)), ("GetPolygonUvw", CFUNCTYPE(None, c_void_p, c_int32, c_void_p)),
     ("IsPerPointMode", CFUNCTYPE(Bool, c_void_p)),
     ("GetPolygonCornerColours", CFUNCTYPE(None, c_void_p, c_int32, POINTER(c_float))),
     ("GetMaterial", CFUNCTYPE(c_void_p, c_void_p, Bool)), ("GetSettings", CFUNCTYPE(c_void_p, c_void_p)),
     ("GetSelection", CFUNCTYPE(c_void_p, c_void_p))],
    [("GetText", CFUNCTYPE(c_void_p, c_void_p, c_int32))],
    [("IsSelected", CFUNCTYPE(Bool, c_void_p, c_int32))],
    [("FindPlugin", CFUNCTYPE(c_void_p, c_int32, c_int32)), ("GetLibraryRecord", CFUNCTYPE(c_void_p, c_void_p))],
    [("PathInit", CFUNCTYPE(None, c_void_p)), ("PathCopy", CFUNCTYPE(None, c_void_p, c_void_p)),
     ("PathFree", CFUNCTYPE(None, c_void_p))],
    [("InitResources", CFUNCTYPE(Bool, c_void_p)), ("FreeResources", CFUNCTYPE(None))],
]
# The script library record: byte offset, name, prototype.
SCRIPT_SLOTS = [
    (16, "ObtainHandle", CFUNCTYPE(c_void_p)),
    (24, "ReleaseHandle", CFUNCTYPE(None, POINTER(c_void_p))),
    (216, "Convert", CFUNCTYPE(Bool, c_void_p, c_void_p, POINTER(c_void_p))),
    (344, "TakeLock", CFUNCTYPE(c_void_p)),
    (352, "GiveLock", CFUNCTYPE(None, POINTER(c_void_p))),
]
SCRIPT_RECORD_SIZE = 360

SCENE_OBJECT, POLYGON_OBJECT, POINT_DATA, POLYGON_DATA = 5155, 5100, 5600, 5604
SCRIPT_LIBRARY_ID, SCRIPT_LIBRARY_KIND = 1025707, 17


class InterfaceRecord(ctypes.Structure):
    _fields_ = [("version", c_int32), ("zero", c_int32), ("tables", c_void_p * 37)]


class AllocSite(ctypes.Structure):
    _fields_ = [("file", c_char_p), ("line", c_int32), ("reserved", c_int32)]


class ResultRecord(ctypes.Structure):
    _fields_ = [("version", c_uint32), ("status", c_uint32), ("normalsOk", c_uint32), ("objectCount", c_uint32)] + [
        (name, c_int64) for name in ("totalPoints", "totalPolygons", "totalCorners", "uvCorners", "normalCorners",
                                     "colourPoints")] + [
        (name, c_void_p) for name in ("positionData", "cornerPointIndexData", "cornerCountData", "uvData",
                                      "normalData", "colourData")] + [
        ("materialPolygons", c_int64), ("materialData", c_void_p), ("defaultUsed", c_uint32), ("reserved", c_uint32)]


class HandshakeRecord(ctypes.Structure):
    _fields_ = [("tag", ctypes.c_uint64), ("snapshotData", c_void_p), ("firstObject", c_void_p),
                ("snapshotCount", c_uint32), ("version", c_uint32)]


class Token:
    """A distinct non-null address for a handle, kept alive by this object."""

    def __init__(self, size=8):
        self.memory = ctypes.create_string_buffer(size)
        self.address = ctypes.addressof(self.memory)


class PythonHost:
    """Scene: one active document with one polygon object (a quad and a triangle)."""

    POINTS = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0)]
    POLYGONS = [(0, 1, 2, 3), (1, 2, 3, 3)]
    site = AllocSite(b"independent host", 0, 0)  # for the host's own blocks (texts)

    def __init__(self, library_path_text):
        self.libc = ctypes.CDLL(None)
        self.libc.realloc.restype = c_void_p
        self.libc.realloc.argtypes = [c_void_p, ctypes.c_size_t]
        self.libc.free.argtypes = [c_void_p]
        self.callbacks = []
        self.errors = []
        self.unexpected = []
        self.debug_lines = []
        self.blocks = {}  # address -> bytes
        self.texts = {}  # address -> [bytes, references]
        self.paths = {}  # id -> text
        self.path_serial = 0
        self.handles = set()
        self.lock_held = False
        self.resources = []

        self.document, self.obj, self.plugin, self.lock_token = Token(), Token(), Token(), Token()
        self.script_object = Token()
        self.handle_tokens = []
        self.points = (c_double * 12)(*[v for p in self.POINTS for v in p])
        self.polygons = (c_int32 * 8)(*[i for p in self.POLYGONS for i in p])
        self.local_matrix = (c_double * 12)(0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1)

        # The library's own path, as a host path in a host-owned holder.
        self.library_path = ctypes.c_uint64(self.new_path(library_path_text))
        self.keep = []  # the tables' arrays
        self.record = InterfaceRecord(version=2026100, zero=0)
        for i, table in enumerate(TABLES):
            functions = (c_void_p * len(table))()
            for k, (name, prototype) in enumerate(table):
                functions[k] = self.function(prototype, getattr(self, name))
            self.keep.append(functions)
            self.record.tables[i] = ctypes.addressof(functions)
        self.other_services = (c_void_p * 1)()  # never called; must only be non-null
        for i in range(len(TABLES), 37):
            self.record.tables[i] = ctypes.addressof(self.other_services)
        self.script_record = (ctypes.c_ubyte * SCRIPT_RECORD_SIZE)()
        struct.pack_into("<i", self.script_record, 4, SCRIPT_RECORD_SIZE)
        for offset, name, prototype in SCRIPT_SLOTS:
            struct.pack_into("<Q", self.script_record, offset, self.function(prototype, getattr(self, name)))

    def function(self, prototype, method):
        """A C function pointer to method; an exception inside is noted, never thrown into C."""
        def guarded(*args):
            try:
                return method(*args)
            except Exception as error:  # noqa: BLE001  anything raised here would be lost in C
                self.errors.append(f"{method.__name__}: {error!r}")
                return None
        callback = prototype(guarded)
        self.callbacks.append(callback)  # the pointer lives only as long as this object
        return ctypes.cast(callback, c_void_p).value

    def not_expected(self, name, value=None):
        self.unexpected.append(name)
        return value

    def new_path(self, text):
        self.path_serial += 1
        self.paths[self.path_serial] = text
        return self.path_serial

    # ---- table 0: system
    def Realloc(self, block, size, site):
        if not site:
            self.errors.append("Realloc without an allocation site")
        elif AllocSite.from_address(site).reserved != 0:
            self.errors.append("allocation site with a non-zero reserved field")
        if block and block not in self.blocks:
            self.errors.append(f"Realloc of a block never handed out: {block:#x}")
            return None
        if size < 0:
            return None
        moved = self.libc.realloc(block, max(size, 1))
        if not moved:
            return None
        self.blocks.pop(block, None)
        self.blocks[moved] = size
        return moved

    def Free(self, block):
        if not block:
            return
        if block not in self.blocks:
            self.errors.append(f"Free of a block never handed out: {block:#x}")
            return
        del self.blocks[block]
        self.libc.free(block)

    def DebugOutput(self, line):
        self.debug_lines.append(line.decode("utf-8", "replace"))

    # ---- table 1: text
    def new_text(self, data):
        token = Token()
        self.texts[token.address] = [data, 1, token]
        return token.address

    def GetCString(self, text, encoding, block, length):
        if encoding != 1:
            return 0
        if text and text not in self.texts:
            self.errors.append("GetCString of a text that is not live")
            return 0
        data = self.texts[text][0] if text else b""
        address = self.Realloc(None, len(data) + 1, ctypes.addressof(self.site))
        if not address:
            return 0
        ctypes.memmove(address, data + b"\0", len(data) + 1)
        block[0] = address
        length[0] = len(data) + 1
        return 1

    def ReleaseText(self, text):
        if not text:
            return
        if text not in self.texts:
            self.errors.append("ReleaseText of a text that is not live")
            return
        self.texts[text][1] -= 1
        if self.texts[text][1] == 0:
            del self.texts[text]

    # ---- table 2: document
    def GetActiveDocument(self):
        return self.document.address

    def GetFirstObject(self, document):
        return self.obj.address if document == self.document.address else None

    # ---- table 3: node
    def check_object(self, node):
        if node != self.obj.address:
            self.errors.append(f"a node that is not this host's: {node!r}")
            return False
        return True

    def GetNext(self, node):
        self.check_object(node)
        return None

    def GetType(self, node):
        return POLYGON_OBJECT if self.check_object(node) else 0

    def IsInstanceOf(self, node, type_number):
        return 1 if self.check_object(node) and type_number in (SCENE_OBJECT, POLYGON_OBJECT) else 0

    def GetName(self, node):
        return self.new_text("Plate".encode()) if self.check_object(node) else None

    # ---- table 4: object
    def GetDown(self, obj):
        self.check_object(obj)
        return None

    def GetMl(self, obj):
        self.check_object(obj)
        return ctypes.addressof(self.local_matrix)

    GetCache = GetDeformCache = GetFirstTag = GetDown

    def GetTag(self, obj, type_number, index):
        self.check_object(obj)
        return None

    def GetDataCount(self, obj, type_number):
        if not self.check_object(obj):
            return 0
        return {POINT_DATA: len(self.POINTS), POLYGON_DATA: len(self.POLYGONS)}.get(type_number, 0)

    def ObjectGetDataR(self, obj, type_number, index):
        if not self.check_object(obj) or index != 0:
            return None
        data = {POINT_DATA: self.points, POLYGON_DATA: self.polygons}.get(type_number)
        return ctypes.addressof(data) if data is not None else None

    # ---- tables 5 to 7: this scene has no tags, containers or selections
    def GetEntryCount(self, tag): return self.not_expected("GetEntryCount", 0)
    def GetEntrySize(self, tag): return self.not_expected("GetEntrySize", 0)
    def TagGetDataR(self, tag): return self.not_expected("TagGetDataR")
    def GetPolygonUvw(self, tag, polygon, out): self.not_expected("GetPolygonUvw")
    def IsPerPointMode(self, tag): return self.not_expected("IsPerPointMode", 0)
    def GetPolygonCornerColours(self, data, polygon, out): self.not_expected("GetPolygonCornerColours")
    def GetMaterial(self, tag, second): return self.not_expected("GetMaterial")
    def GetSettings(self, tag): return self.not_expected("GetSettings")
    def GetSelection(self, tag): return self.not_expected("GetSelection")
    def GetText(self, container, parameter): return self.not_expected("GetText")
    def IsSelected(self, selection, index): return self.not_expected("IsSelected", 0)

    # ---- table 8: plug-ins
    def FindPlugin(self, plugin_id, kind):
        return self.plugin.address if (plugin_id, kind) == (SCRIPT_LIBRARY_ID, SCRIPT_LIBRARY_KIND) else None

    def GetLibraryRecord(self, plugin):
        return ctypes.addressof(self.script_record) if plugin == self.plugin.address else None

    # ---- table 9: paths live in 8-byte holders that hold a path id
    def path_id(self, holder):
        return ctypes.c_uint64.from_address(holder).value if holder else 0

    def PathInit(self, holder):
        if not holder:
            self.errors.append("PathInit without a holder")
            return
        if holder not in self.blocks:
            self.errors.append("PathInit on a holder that is not a host block")
        ctypes.c_uint64.from_address(holder).value = self.new_path("")

    def PathCopy(self, holder, source):
        target, origin = self.path_id(holder), self.path_id(source)
        if target not in self.paths or origin not in self.paths:
            self.errors.append("PathCopy with a holder or source that holds no path")
            return
        self.paths[target] = self.paths[origin]

    def PathFree(self, holder):
        path = self.path_id(holder)
        if path not in self.paths or path == self.library_path.value:
            self.errors.append("PathFree of a holder that holds none of the library's paths")
            return
        del self.paths[path]
        ctypes.c_uint64.from_address(holder).value = 0

    # ---- table 10: resources
    def InitResources(self, holder):
        self.resources.append(("init", self.paths.get(self.path_id(holder)) if holder else None))
        return 1

    def FreeResources(self):
        self.resources.append(("free", None))

    # ---- the script library
    def ObtainHandle(self):
        if not self.lock_held:
            self.errors.append("ObtainHandle without the interpreter lock")
        token = Token()
        self.handle_tokens.append(token)
        self.handles.add(token.address)
        return token.address

    def ReleaseHandle(self, variable):
        if not self.lock_held:
            self.errors.append("ReleaseHandle without the interpreter lock")
        if variable[0] not in self.handles:
            self.errors.append("ReleaseHandle of a handle that is not live")
        self.handles.discard(variable[0])
        variable[0] = None

    def Convert(self, handle, script_object, out):
        if not self.lock_held or handle not in self.handles:
            self.errors.append("Convert without the lock or with a dead handle")
            return 0
        if script_object != self.script_object.address:
            return 0
        out[0] = self.obj.address
        return 1

    def TakeLock(self):
        if self.lock_held:
            self.errors.append("TakeLock while the lock is held")
        self.lock_held = True
        return self.lock_token.address

    def GiveLock(self, variable):
        if not self.lock_held or variable[0] != self.lock_token.address:
            self.errors.append("GiveLock without the lock or with a wrong token")
        self.lock_held = False
        variable[0] = None

    def library_paths(self):
        """Paths that the library made and has not freed."""
        return {k: v for k, v in self.paths.items() if k != self.library_path.value}


def load_fresh_copy(path, folder):
    copy = os.path.join(folder, "vantrel-independent.so")
    shutil.copyfile(path, copy)
    library = ctypes.CDLL(copy)
    library.c4d_main.restype = c_int32
    library.c4d_main.argtypes = [c_int32, c_void_p, c_void_p, c_void_p]
    library.Vantrel_Begin.restype = c_int32
    library.Vantrel_Begin.argtypes = [c_int32, c_char_p]
    library.Vantrel_Visit.restype = c_int32
    library.Vantrel_Visit.argtypes = [c_void_p, POINTER(c_double), c_int32, c_char_p]
    library.Vantrel_Result.restype = c_int32
    library.Vantrel_Result.argtypes = [POINTER(ResultRecord)]
    library.Vantrel_Release.restype = None
    library.Vantrel_Release.argtypes = []
    return copy, library


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class IndependentHostTest(unittest.TestCase):
    def setUp(self):
        path = os.environ.get("VANTREL_PLUGIN")
        if not path:
            self.skipTest("$VANTREL_PLUGIN is not set (run the tests through ctest)")
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.copy, self.lib = load_fresh_copy(path, self.folder.name)
        self.host = PythonHost(self.copy)

    def main(self, action, p1=None, p2=None, p3=None):
        return self.lib.c4d_main(action, p1, p2, p3)

    def test_load_one_batch_and_end_with_every_block_back(self):
        host, lib = self.host, self.lib
        self.assertEqual(self.main(1, ctypes.addressof(host.record), None, ctypes.addressof(host.library_path)), 1)
        self.assertEqual(self.main(2), 1)
        self.assertEqual(host.debug_lines, [], "all 37 tables are there")
        self.assertEqual(self.main(6, 1), 1, "resource set-up")
        self.assertEqual(host.resources, [("init", self.copy)], "the library's path is a copy of the one given")

        offset, a1, a2, a3 = (10.0, 20.0, 30.0), (2.0, 0.0, 0.0), (0.0, 0.0, 3.0), (0.0, -1.0, 0.0)
        matrix = (c_double * 12)(*offset, *a1, *a2, *a3)
        self.assertEqual(lib.Vantrel_Begin(0x01, None), 4)
        self.assertEqual(lib.Vantrel_Visit(host.script_object.address, matrix, 0, None), 1)
        self.assertFalse(host.lock_held)
        r = ResultRecord()
        self.assertEqual(lib.Vantrel_Result(ctypes.byref(r)), 1)
        self.assertEqual((r.version, r.status, r.objectCount, r.totalPoints, r.totalPolygons, r.totalCorners,
                          r.uvCorners), (4, 0, 1, 4, 2, 7, 7))
        positions = (c_float * 12).from_address(r.positionData)
        expected = [f32(((x * a1[i] + offset[i]) + y * a2[i]) + z * a3[i]) for x, y, z in host.POINTS for i in range(3)]
        self.assertEqual(list(positions), expected)
        self.assertEqual(list((c_uint32 * 7).from_address(r.cornerPointIndexData)), [0, 1, 2, 3, 1, 2, 3])
        self.assertEqual(list((c_uint8 * 2).from_address(r.cornerCountData)), [4, 3])
        self.assertEqual(list((c_float * 14).from_address(r.uvData)), [0.0] * 14, "no texture-coordinate tag")
        self.assertEqual((r.materialPolygons, r.materialData, r.colourPoints), (0, None, 0))

        record = HandshakeRecord(tag=int.from_bytes(b"SHLRTNAV", "little"))
        self.assertEqual(self.main(6, 1069973, 0x1234), 1)
        self.assertEqual(self.main(6, 1069972, ctypes.addressof(record)), 1)
        self.assertEqual((record.snapshotData, record.firstObject, record.snapshotCount, record.version),
                         (0x1234, host.obj.address, 1, 4))

        lib.Vantrel_Release()
        self.assertEqual(len(host.blocks), 1, "only the library path's holder is left")
        self.assertEqual(self.main(6, 300002146), -1, "the handle release message answers false")
        self.assertEqual(host.handles, set())
        self.assertEqual(self.main(3), 1)

        self.assertEqual(host.blocks, {}, "every block freed")
        self.assertEqual(host.texts, {}, "every text released")
        self.assertEqual(host.library_paths(), {}, "every path freed")
        self.assertEqual(host.resources[-1], ("free", None))
        self.assertFalse(host.lock_held)
        self.assertEqual(host.unexpected, [])
        self.assertEqual(host.errors, [])

    def test_a_missing_table_is_reported_and_the_load_carries_on(self):
        host = self.host
        host.record.tables[20] = None
        self.assertEqual(self.main(1, ctypes.addressof(host.record), None, ctypes.addressof(host.library_path)), 1)
        self.assertEqual(len(host.debug_lines), 1)
        self.assertEqual(self.main(3), 1)
        self.assertEqual(host.blocks, {})
        self.assertEqual(host.errors, [])

    def test_an_old_host_is_refused(self):
        host = self.host
        host.record.version = 2026099
        self.assertEqual(self.main(1, ctypes.addressof(host.record), None, ctypes.addressof(host.library_path)), -3)
        self.assertEqual(self.main(3), 1)
        self.assertEqual(host.blocks, {})
        self.assertEqual(host.errors, [])


if __name__ == "__main__":
    unittest.main()
