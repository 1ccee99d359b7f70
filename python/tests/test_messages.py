"""The handshake and state through the host's plug-in message mechanism, and what the client
does with answers that do not come from a loaded library of this interface."""

import ctypes
import os
import shutil
import tempfile
import unittest

import support
import vantrel
from vantrel import HandshakeError, HandshakeRecord, VantrelError


def filling_sender(**fields):
    """A sender that answers the handshake itself, writing the given record fields."""
    def send(message_id, data):
        if message_id == vantrel.HANDSHAKE_MESSAGE:
            record = HandshakeRecord.from_address(data)
            for name, value in fields.items():
                setattr(record, name, value)
        return True
    return send


class MessagesTest(support.HostTestCase):
    def test_handshake_hands_back_the_snapshot(self):
        obj = self.top(support.QUAD_POINTS, [(0, 1, 2, 3)])
        before = self.lib.state()
        token = ctypes.c_int(7)
        answer = self.lib.handshake(data=ctypes.addressof(token))
        after = self.lib.state()
        self.assertEqual(answer.version, 4)
        self.assertEqual(answer.snapshot_data, ctypes.addressof(token))
        self.assertEqual(answer.first_object, obj)
        self.assertEqual(answer.snapshot_count, after.snapshots)
        self.assertEqual(after.snapshots - before.snapshots, 1)
        self.assertEqual(after.handshakes_answered - before.handshakes_answered, 1)
        self.assertEqual(after.messages - before.messages, 2)
        self.assertEqual(after.last_snapshot_data, ctypes.addressof(token))
        self.assertEqual(after.snapshot_first_object, obj)

    def test_handshake_without_snapshot_reports_the_earlier_one(self):
        self.lib.snapshot(data=1234)
        answer = self.lib.handshake(snapshot=False)
        self.assertEqual(answer.snapshot_data, 1234)
        self.assertIsNone(answer.first_object)  # the document is empty

    def test_answers_not_from_this_library_are_refused(self):
        cases = [
            ("message not answered", lambda i, d: -1, "answered -1"),
            ("answered but record untouched", lambda i, d: True, "not filled"),
            ("another interface version", filling_sender(version=5, snapshotData=None), "version 5"),
            ("tag overwritten", filling_sender(tag=0, version=4), "tag"),
            ("snapshot data not handed back", filling_sender(version=4, snapshotData=99), "another instance"),
        ]
        for label, sender, words in cases:
            with self.subTest(label):
                with self.assertRaises(HandshakeError) as caught:
                    self.lib.handshake(send=sender, data=1)
                self.assertIn(words, str(caught.exception))

    def test_no_sender_is_a_clear_error(self):
        lib = vantrel.Library(support.plugin_path())
        with self.assertRaises(VantrelError):
            lib.handshake()
        self.assertEqual(lib.state().version, 4)

    def test_a_separate_copy_of_the_file_is_not_the_loaded_library(self):
        # The host's messages reach the loaded instance; a copy loaded beside it has its own state.
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "vantrel-copy.so")
            shutil.copyfile(support.plugin_path(), copy)
            other = vantrel.Library(copy, send_message=self.host.send_message)
            with self.assertRaises(HandshakeError) as caught:
                other.handshake(data=5)
            self.assertIn("another instance", str(caught.exception))
            self.assertEqual(other.state().snapshots, 0)


if __name__ == "__main__":
    unittest.main()
