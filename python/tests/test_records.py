"""The ctypes records against the byte layout the library writes, and the status word."""

import ctypes
import unittest

import vantrel
from vantrel import HandshakeRecord, ResultRecord, StateRecord, Status

RESULT_OFFSETS = [
    ("version", 0), ("status", 4), ("normalsOk", 8), ("objectCount", 12), ("totalPoints", 16),
    ("totalPolygons", 24), ("totalCorners", 32), ("uvCorners", 40), ("normalCorners", 48),
    ("colourPoints", 56), ("positionData", 64), ("cornerPointIndexData", 72), ("cornerCountData", 80),
    ("uvData", 88), ("normalData", 96), ("colourData", 104), ("materialPolygons", 112),
    ("materialData", 120), ("defaultUsed", 128), ("reserved", 132),
]
STATE_OFFSETS = [
    ("version", 0), ("snapshots", 4), ("handshakeQueries", 8), ("handshakesAnswered", 12), ("messages", 16),
    ("reserved", 20), ("lastSnapshotData", 24), ("lastHandshakeData", 32), ("snapshotFirstObject", 40),
]
HANDSHAKE_OFFSETS = [("tag", 0), ("snapshotData", 8), ("firstObject", 16), ("snapshotCount", 24), ("version", 28)]


class RecordLayoutTest(unittest.TestCase):
    def test_sizes_and_every_offset(self):
        for record, size, offsets in ((ResultRecord, 136, RESULT_OFFSETS), (StateRecord, 48, STATE_OFFSETS),
                                      (HandshakeRecord, 32, HANDSHAKE_OFFSETS)):
            with self.subTest(record=record.__name__):
                self.assertEqual(ctypes.sizeof(record), size)
                self.assertEqual([(name, getattr(record, name).offset) for name, _ in offsets], offsets)
                self.assertEqual([name for name, _ in record._fields_], [name for name, _ in offsets])

    def test_handshake_tag_reads_backwards_in_memory(self):
        record = HandshakeRecord(tag=vantrel.HANDSHAKE_TAG)
        self.assertEqual(bytes(record)[:8], b"SHLRTNAV")
        self.assertEqual(vantrel.HANDSHAKE_TAG, 0x56414E54524C4853)

    def test_result_record_reads_little_endian_bytes(self):
        raw = bytearray(136)
        raw[4:8] = (0x12).to_bytes(4, "little")
        raw[16:24] = (-1).to_bytes(8, "little", signed=True)
        raw[64:72] = (0x1122334455667788).to_bytes(8, "little")
        record = ResultRecord.from_buffer(raw)
        self.assertEqual((record.status, record.totalPoints, record.positionData), (0x12, -1, 0x1122334455667788))


class StatusTest(unittest.TestCase):
    # The bit values themselves are compared with the C header in test_header.py.
    def test_a_word_splits_into_its_named_bits(self):
        status = Status(0x14)
        self.assertIn(Status.OUT_OF_MEMORY, status)
        self.assertIn(Status.MATERIAL_UNMAPPED, status)
        self.assertNotIn(Status.UV_TAG_SHORT, status)
        self.assertIn("OUT_OF_MEMORY", repr(status))
        self.assertFalse(Status(0))

    def test_unknown_bits_are_kept_not_lost(self):
        self.assertEqual(int(Status(0x41)), 0x41)


if __name__ == "__main__":
    unittest.main()
