"""vantrel-extract when things go wrong: a batch the host allocator cuts short, outputs that cannot
be written. Run by CTest (tool_tests) with Debian's Python, which has NumPy."""

import os
import resource
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

import numpy

from support import (ALL_CHANNELS, CHANNEL_FILES, LAMP, LAMP_MATERIALS, ToolCase, faces_of_obj, folder_contents,
                     load_outputs, run, tool_command)


class AllocationFailureTest(ToolCase):
    def assert_consistent(self, arrays, full, where):
        counts = arrays["corner_counts"].astype(numpy.int64)
        indices = arrays["corner_point_indices"]
        self.assertTrue(set(counts.tolist()) <= {3, 4}, where)
        self.assertEqual(int(counts.sum()), len(indices), where)
        if len(indices):
            self.assertLess(int(indices.max()), len(arrays["positions"]), where)
        for name, per in (("uvs", indices), ("normals", indices), ("colours", arrays["positions"]),
                          ("material_numbers", counts)):
            if name in arrays:
                self.assertEqual(len(arrays[name]), len(per), where + " " + name)
        for name, a in arrays.items():
            # What the cut batch holds is the start of what the whole batch holds, bit for bit.
            self.assertEqual(a.tobytes(), full[name][:len(a)].tobytes(), where + " " + name)

    def test_each_failed_allocation_leaves_whole_polygons_and_says_incomplete(self):
        whole_dir = os.path.join(self.dir, "whole")
        code, _, stderr = run("--out", whole_dir, *ALL_CHANNELS, LAMP)
        self.assertEqual(code, 0, stderr)
        _, full = load_outputs(whole_dir)
        # The k-th Realloc of the batch fails, for every k until the batch needs fewer calls.
        for k in range(1, 100):
            folder = os.path.join(self.dir, "k%d" % k)
            obj = os.path.join(folder, "lamp.obj")
            code, _, stderr = run("--out", folder, "--obj", obj, *ALL_CHANNELS, LAMP,
                                  env={"VANTREL_EXTRACT_FAIL_REALLOC": str(k)})
            result, arrays = load_outputs(folder)
            if result["status"] == 0:
                self.assertEqual(code, 0, stderr)
                self.assertTrue(result["complete"])
                break
            where = "failing call %d" % k
            self.assertEqual(code, 3, where + ": " + stderr)
            self.assertEqual(result["statusNames"], ["OUT_OF_MEMORY"], where)
            self.assertFalse(result["complete"], where)
            self.assertIn("OUT_OF_MEMORY", result["problems"][0]["what"], where)
            self.assertIn("incomplete", stderr, where)
            self.assert_consistent(arrays, full, where)
            vertices, faces = faces_of_obj(obj)
            self.assertEqual(vertices, len(arrays["positions"]), where)
            self.assertEqual([len(f) for f in faces], arrays["corner_counts"].tolist(), where)
            self.assertTrue(all(1 <= v <= vertices for f in faces for v in f), where)
        else:
            self.fail("the batch never completed")
        self.assertGreater(k, 8, "every array of the lamp grows at least once")

    def test_counts_without_indices_are_not_written(self):
        # The third call of a batch over the lamp's Base alone grows the corner indices, after the
        # corner counts have grown: the counts of its 6 polygons stand without their corners.
        folder = os.path.join(self.dir, "out")
        code, _, stderr = run("--out", folder, "--object", "Lamp/Base", LAMP,
                              env={"VANTREL_EXTRACT_FAIL_REALLOC": "3"})
        self.assertEqual(code, 3, stderr)
        result, arrays = load_outputs(folder)
        self.assertEqual((result["totalPolygons"], result["totalCorners"]), (6, 0))
        self.assertEqual(arrays["corner_counts"].shape, (0,))
        self.assertEqual(arrays["positions"].shape, (8, 3), "the points were written")

    def test_bad_fault_setting_is_refused(self):
        for value in ("0", "x", "3-", "+3"):
            with self.subTest(value=value):
                code, _, stderr = run("--out", self.dir, LAMP, env={"VANTREL_EXTRACT_FAIL_REALLOC": value})
                self.assertEqual(code, 1)
                self.assertIn("VANTREL_EXTRACT_FAIL_REALLOC", stderr)


def run_with_file_limit(limit, *args):
    """Runs the tool with files limited to `limit` bytes: a write beyond fails (EFBIG) instead of
    the process being killed, as on a full disk."""
    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    done = subprocess.run(tool_command(*args), capture_output=True, timeout=300, preexec_fn=limit_files)
    return done.returncode, done.stderr.decode("utf-8", "replace")


class OutputFilesTest(ToolCase):
    def test_a_failed_write_leaves_the_earlier_run_as_it_was(self):
        folder = os.path.join(self.dir, "out")
        outputs = ["--out", folder, "--obj", os.path.join(folder, "lamp.obj")]
        # The whole run's files, to find limits that fail each of them.
        code, _, stderr = run(*outputs, *ALL_CHANNELS, LAMP)
        self.assertEqual(code, 0, stderr)
        sizes = {name: len(data) for name, data in folder_contents(folder).items()}
        shutil.rmtree(folder)
        # An earlier run with other channels and files (no uvs, normals, colours or .mtl).
        code, _, stderr = run(*outputs, "--object", "Lamp/Base", LAMP)
        self.assertEqual(code, 0, stderr)
        earlier = folder_contents(folder)
        for limit in sorted({size - 1 for size in sizes.values()}):
            with self.subTest(limit=limit):
                code, stderr = run_with_file_limit(limit, *outputs, *ALL_CHANNELS, LAMP)
                self.assertEqual(code, 1, stderr)
                self.assertIn("cannot write the file", stderr)
                self.assertEqual(folder_contents(folder), earlier, "no new, half-written or temporary file")

    def test_an_mtl_of_an_earlier_run_goes_but_not_someone_elses(self):
        obj = os.path.join(self.dir, "lamp.obj")
        mtl = os.path.join(self.dir, "lamp.mtl")
        code, _, stderr = run("--obj", obj, "--materials", LAMP_MATERIALS, LAMP)
        self.assertEqual(code, 0, stderr)
        self.assertTrue(os.path.exists(mtl))
        run("--obj", obj, LAMP)
        self.assertFalse(os.path.exists(mtl), "the OBJ without materials names no .mtl")
        with open(mtl, "w") as f:
            f.write("newmtl mine\n")
        run("--obj", obj, LAMP)
        self.assertTrue(os.path.exists(mtl), "a .mtl the tool did not write stays")

    def test_links_are_written_through_and_special_files_written_into(self):
        plain = os.path.join(self.dir, "plain")
        code, _, stderr = run("--out", plain, "--obj", os.path.join(plain, "lamp.obj"), LAMP)
        self.assertEqual(code, 0, stderr)
        expected = folder_contents(plain)
        real = os.path.join(self.dir, "real")
        os.mkdir(real)

        def link(name, to):
            path = os.path.join(self.dir, name)
            os.symlink(to, path)
            return path

        cases = [
            # (case, --obj, where its bytes must end up, that file made beforehand)
            ("a link", lambda: link("a.obj", os.path.join(real, "a.obj")), os.path.join(real, "a.obj"), True),
            ("a relative link to a link", lambda: [link("b2.obj", "real/b.obj"), link("b.obj", "b2.obj")][1],
             os.path.join(real, "b.obj"), True),
            ("a link to nothing yet", lambda: link("c.obj", os.path.join(real, "c.obj")), os.path.join(real, "c.obj"),
             False),
        ]
        for case, make, target, exists in cases:
            with self.subTest(case=case):
                obj = make()
                if exists:
                    with open(target, "w") as f:
                        f.write("earlier\n")
                code, _, stderr = run("--out", os.path.join(self.dir, "out"), "--obj", obj, LAMP)
                self.assertEqual(code, 0, stderr)
                self.assertTrue(os.path.islink(obj), "the link stays a link")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), expected["lamp.obj"])
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), [], "no temporary file")
        # result.json, the folder's marker, through a link too.
        linked = os.path.join(self.dir, "linked")
        os.mkdir(linked)
        marker = link("linked/result.json", os.path.join(real, "result.json"))
        code, _, stderr = run("--out", linked, LAMP)
        self.assertEqual(code, 0, stderr)
        self.assertTrue(os.path.islink(marker))
        with open(os.path.join(real, "result.json"), "rb") as f:
            self.assertEqual(f.read(), expected["result.json"])

    def test_a_fifo_or_device_is_written_into_not_replaced(self):
        fifo = os.path.join(self.dir, "fifo.obj")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
        reader.start()
        code, _, stderr = run("--obj", fifo, LAMP)
        reader.join(20)
        self.assertEqual(code, 0, stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode), "still a FIFO")
        self.assertFalse(reader.is_alive(), "the tool wrote into the FIFO")
        self.assertTrue(got and got[0].startswith(b"# vantrel-extract: "), got)
        # Without a reader the FIFO is refused, not waited on, and nothing else is written.
        folder = os.path.join(self.dir, "out")
        code, _, stderr = run("--out", folder, "--obj", fifo, LAMP)
        self.assertEqual(code, 1)
        self.assertIn(fifo + ": cannot write into the file", stderr)
        self.assertEqual(os.listdir(folder), [])
        # A null device made here (as root), never the system's.
        null = os.path.join(self.dir, "null.glb")
        try:
            os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            return
        code, _, stderr = run("--glb", null, "--out", folder, LAMP)
        self.assertEqual(code, 0, stderr)
        self.assertTrue(stat.S_ISCHR(os.lstat(null).st_mode), "still a device")

    def test_a_commit_that_cannot_finish_leaves_the_earlier_files(self):
        folder = os.path.join(self.dir, "out")
        code, _, stderr = run("--out", folder, "--object", "Lamp/Base", LAMP)
        self.assertEqual(code, 0, stderr)
        earlier = folder_contents(folder)
        blocked = os.path.join(self.dir, "blocked.obj")
        os.mkdir(blocked)
        code, _, stderr = run("--out", folder, "--obj", blocked, *ALL_CHANNELS, LAMP)
        self.assertEqual(code, 1)
        self.assertEqual(folder_contents(folder), earlier, "the channel files were not replaced")
        self.assertIn(blocked + ": cannot put the file in place: it is a folder", stderr)
        self.assertEqual(os.listdir(blocked), [])
        # An OBJ that cannot be replaced (immutable, where root may make it so) fails the commit after
        # the channel files were put in place: they go back.
        obj = os.path.join(folder, "lamp.obj")
        code, _, stderr = run("--out", folder, "--obj", obj, "--object", "Lamp/Base", LAMP)
        self.assertEqual(code, 0, stderr)
        earlier = folder_contents(folder)
        if subprocess.run(["chattr", "+i", obj], capture_output=True).returncode != 0:
            return
        try:
            code, _, stderr = run("--out", folder, "--obj", obj, *ALL_CHANNELS, LAMP)
            self.assertEqual(code, 1)
            self.assertEqual(folder_contents(folder), earlier, "the replaced files were put back")
            self.assertIn(obj + ": cannot put the file in place", stderr)
        finally:
            subprocess.run(["chattr", "-i", obj])

    def test_a_killed_run_leaves_nothing_once_the_next_run_is_done(self):
        folder = os.path.join(self.dir, "out")
        scratch = os.path.join(self.dir, "tmp")
        os.mkdir(scratch)
        args = tool_command("--out", folder, "--obj", os.path.join(folder, "lamp.obj"), "--preview",
                            os.path.join(folder, "lamp.png"), *ALL_CHANNELS, LAMP)
        env = dict(os.environ, TMPDIR=scratch)
        # Killed with its renderer while the preview is drawn, when every other file is staged.
        process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                   start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            names = os.listdir(folder) if os.path.isdir(folder) else []
            if [n for n in names if n.startswith(".lamp.obj")] and len(os.listdir(scratch) + names) >= 10:
                break
            time.sleep(0.005)
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        self.assertTrue([n for n in os.listdir(folder) if n.startswith(".")], "the killed run left staged files")
        done = subprocess.run(args, capture_output=True, timeout=300, env=env)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(sorted(os.listdir(folder)), sorted(["lamp.obj", "lamp.mtl", "lamp.png", "result.json"] +
                                                            [name + ".npy" for name in CHANNEL_FILES]))
        self.assertEqual(os.listdir(scratch), [])

    def kill_at_each_commit_step(self, folders, earlier_args, new_args):
        """Kills the run of new_args at each step of its commit in turn, over the files of a run of
        earlier_args; after each, runs that put a file of their own into one folder and then into
        the others, in each order, must find the earlier or the new run's files in every folder.
        Answers, per kill, which ("earlier" or "new")."""
        def contents():
            return [folder_contents(folder) for folder in folders]

        def put_back(files):
            for folder, names in zip(folders, files):
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))
                for name, data in names.items():
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data)

        for args in (new_args, earlier_args):
            code, _, stderr = run(*args)
            self.assertEqual(code, 0, stderr)
        earlier = contents()
        put_back([{}] * len(folders))
        run(*new_args)
        new = contents()
        self.assertNotEqual(new, earlier)
        orders = [folders] if len(folders) == 1 else [folders, folders[::-1]]
        outcomes = []
        for step in range(1, 100):
            for order in orders:
                with self.subTest(step=step, first=order[0]):
                    put_back(earlier)
                    code, _, stderr = run(*new_args, env={"VANTREL_EXTRACT_KILL_AT_COMMIT_STEP": str(step)})
                    if code == 0:
                        return outcomes
                    self.assertEqual(code, -signal.SIGKILL, stderr)
                    for folder in order:
                        code, _, stderr = run("--glb", os.path.join(folder, "next.glb"), LAMP)
                        self.assertEqual(code, 0, stderr)
                        os.remove(os.path.join(folder, "next.glb"))
                        found = [{n: d for n, d in names.items() if not n.startswith(".")} for names in contents()]
                        self.assertIn(found, (earlier, new), "one run's files, not a mix")
                    self.assertEqual(contents(), found, "no temporary file or journal stays")
                    outcomes.append("earlier" if found == earlier else "new")
        self.fail("the commit never ran to its end")

    def test_a_run_killed_at_any_step_of_its_commit_leaves_one_whole_set(self):
        out, other = os.path.join(self.dir, "out"), os.path.join(self.dir, "other")
        obj = os.path.join(other, "lamp.obj")
        cases = [
            # The commit changes two folders: it replaces the earlier run's files, adds a .glb where
            # none stood and removes the channel files and the .mtl it does not write.
            ("two folders", [out, other], ["--out", out, "--obj", obj, *ALL_CHANNELS, LAMP],
             ["--out", out, "--obj", obj, "--glb", os.path.join(other, "lamp.glb"), "--object", "Lamp/Base", LAMP]),
            # Without result.json the last file put in place ends the commit: the .mtl it does not
            # write goes after it.
            ("an OBJ alone", [other], ["--obj", obj, "--materials", LAMP_MATERIALS, LAMP], ["--obj", obj, LAMP]),
        ]
        for case, folders, earlier_args, new_args in cases:
            with self.subTest(case=case):
                for folder in folders:
                    shutil.rmtree(folder, ignore_errors=True)
                    os.mkdir(folder)
                outcomes = self.kill_at_each_commit_step(folders, earlier_args, new_args)
                # The earlier files until every new one is in place, the new ones from then on.
                self.assertEqual(outcomes, sorted(outcomes), outcomes)
                self.assertIn("earlier", outcomes)
                self.assertIn("new", outcomes)
        code, _, stderr = run("--out", out, LAMP, env={"VANTREL_EXTRACT_KILL_AT_COMMIT_STEP": "x"})
        self.assertEqual(code, 1)
        self.assertIn('VANTREL_EXTRACT_KILL_AT_COMMIT_STEP: "x" is not a step number', stderr)

    def test_a_journal_that_cannot_be_read_leaves_the_killed_runs_files(self):
        ended = subprocess.Popen(["true"])
        ended.wait()  # a process that is gone
        folder = os.path.join(self.dir, "out")
        os.mkdir(folder)
        left = [".commit.vantrel-%d.journal" % ended.pid, ".result.json.vantrel-%d.old" % ended.pid]
        for name, data in zip(left, (b"vantrel-extract commit journal 1\ncopies 1\n", b"{}")):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        code, _, stderr = run("--out", folder, LAMP)
        self.assertEqual(code, 0, stderr)
        self.assertIn("out: a run killed while it put its files in place (process %d) left a journal that cannot be "
                      "read; its files stay as they are" % ended.pid, stderr)
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith(".")), sorted(left))

    def test_a_failed_write_into_a_new_folder_leaves_no_file(self):
        folder = os.path.join(self.dir, "fresh")
        code, stderr = run_with_file_limit(1000, "--out", folder, *ALL_CHANNELS, LAMP)
        self.assertEqual(code, 1, stderr)
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
