"""vantrel-extract runs: several scenes or models in one run, and progress on a terminal. Run by
CTest (tool_tests) with Debian's Python."""

import os
import pty
import re
import shutil
import subprocess
import unittest

from support import LAMP, MODELS, SPIDER, ToolCase, run, tool_command, without_plugin_width_line


class SeveralModelsTest(ToolCase):
    def copy(self, source, relative):
        """source copied to relative under the scratch folder; answers the copy's path."""
        path = os.path.join(self.dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(source, path)
        return path

    def folders(self, *inputs, out="out"):
        code, _, stderr = run("--out", os.path.join(self.dir, out), *inputs)
        self.assertEqual(code, 0, stderr)
        return sorted(os.listdir(os.path.join(self.dir, out)))

    def test_each_input_gets_a_folder_named_after_its_file(self):
        obj = self.copy(LAMP, "x/a.json")
        cases = [
            ("different names", [LAMP, self.copy(LAMP, "other.json")], ["lamp", "other"]),
            ("one file twice", [LAMP, LAMP], ["lamp", "lamp-2"]),
            ("only the last extension goes", [obj, self.copy(LAMP, "y/a.scene.json")],
             ["a", "a.scene"]),
            ("a numbered name already taken", [self.copy(LAMP, "a-2.json"), obj, self.copy(LAMP, "z/a.json")],
             ["a", "a-2", "a-3"]),
        ]
        for case, inputs, expected in cases:
            with self.subTest(case=case):
                self.assertEqual(self.folders(*inputs, out=case), expected)
        if os.path.exists(SPIDER):
            spider = self.copy(SPIDER, "m/a.obj")
            self.assertEqual(self.folders(obj, spider, out="types"), ["a_json", "a_obj"])

    def test_every_folder_holds_what_a_run_of_its_own_writes(self):
        models = [LAMP] + ([SPIDER] if os.path.exists(SPIDER) else [])
        code, stdout, stderr = run("--uvs", "--normals", "--out", os.path.join(self.dir, "all"), "--obj", "m.obj",
                                   "--glb", "m.glb", *models)
        self.assertEqual(code, 0, stderr)
        for model in models:
            self.assertIn(model + "\n", stdout, "a summary per model")
            name = os.path.splitext(os.path.basename(model))[0]
            alone = os.path.join(self.dir, "alone", name)
            code, _, stderr = run("--uvs", "--normals", "--out", alone, "--obj", os.path.join(alone, "m.obj"),
                                  "--glb", os.path.join(alone, "m.glb"), model)
            self.assertEqual(code, 0, stderr)
            together = os.path.join(self.dir, "all", name)
            self.assertEqual(sorted(os.listdir(together)), sorted(os.listdir(alone)))
            for file in os.listdir(alone):
                with self.subTest(model=name, file=file), open(os.path.join(together, file), "rb") as a, \
                        open(os.path.join(alone, file), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_jobs_write_what_a_serial_run_writes_and_say_it_in_order(self):
        """Each model in a process of its own: the files byte for byte, the summaries in input
        order, and one closing line that counts how the runs ended."""
        missing = os.path.join(self.dir, "missing.json")
        models = [LAMP, missing] + ([SPIDER] if os.path.exists(SPIDER) else []) + [self.copy(LAMP, "again.json")]
        outputs = {}
        for jobs, spelling in (("1", ["--jobs", "1"]), ("3", ["-j3"])):
            out = os.path.join(self.dir, "jobs" + jobs)
            code, stdout, stderr = run(*spelling, "--uvs", "--normals", "--out", out, "--obj", "m.obj", *models)
            self.assertEqual(code, 1, "a failed input fails the run")
            self.assertIn(missing + ": no such file", stderr)
            files = {}
            for folder, _, names in os.walk(out):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        files[os.path.relpath(os.path.join(folder, name), out)] = f.read()
            timeless = re.sub(r"(\n  time\s+|; )[0-9.]+ .*", "", stdout.replace(out, "OUT"))
            outputs[jobs] = (files, timeless)
            last = stdout.splitlines()[-1]
            self.assertRegex(last, rf"^vantrel-extract: {len(models)} files: {len(models) - 1} complete, "
                                   r"0 incomplete, 1 failed; [0-9.]+ s whole command$")
            self.assertEqual(len(re.findall(r"\n  time .* s this model\n", stdout)), len(models) - 1)
        self.assertEqual(outputs["3"], outputs["1"])
        self.assertGreater(len(outputs["1"][0]), 4)
        code, _, stderr = run("--jobs", "0", "--out", os.path.join(self.dir, "x"), LAMP, LAMP)
        self.assertEqual(code, 2)
        self.assertIn('--jobs: "0" is not a number of jobs', stderr)
        code, _, stderr = run("-j3x", "--out", os.path.join(self.dir, "x"), LAMP, LAMP)
        self.assertEqual(code, 2)
        self.assertIn('-j: "3x" is not a number of jobs', stderr)

    def test_a_failing_input_does_not_stop_the_others(self):
        missing = os.path.join(self.dir, "missing.json")
        code, _, stderr = run("--out", os.path.join(self.dir, "out"), missing, LAMP)
        self.assertEqual(code, 1)
        self.assertIn(missing + ": no such file", stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "out", "lamp", "positions.npy")))

    def test_inputs_share_nothing(self):
        box = os.path.join(MODELS, "OBJ", "box.obj")
        no_document = os.path.join(self.dir, "none.json")
        with open(no_document, "w") as f:
            f.write("{}")
        first = box if os.path.exists(box) else LAMP
        cases = [
            ("a file without a document after a model", [], [first, no_document]),
            ("the scene saved into each folder", ["--save-scene", "scene.json"], [first, LAMP]),
        ]
        for case, args, inputs in cases:
            with self.subTest(case=case):
                out = os.path.join(self.dir, case)
                code, _, stderr = run("--out", out, *args, *inputs)
                names = [os.path.splitext(os.path.basename(i))[0] for i in inputs]
                if inputs[-1] == no_document:
                    self.assertEqual(code, 1)
                    self.assertIn("none.json: the scene has no active document", stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "none", "result.json")), "not the model's points")
                    names.pop()
                else:
                    self.assertEqual(code, 0, stderr)
                for name in names:
                    # Each folder holds what a run over its input alone writes.
                    alone = os.path.join(self.dir, "alone", name)
                    own = [os.path.join(alone, a) if a.endswith(".json") else a for a in args]
                    code, _, stderr = run("--out", alone, *own, *[i for i in inputs if name in i])
                    self.assertEqual(code, 0, stderr)
                    self.assertEqual(sorted(os.listdir(os.path.join(out, name))), sorted(os.listdir(alone)))
                    for file in os.listdir(alone):
                        with open(os.path.join(out, name, file), "rb") as a, open(os.path.join(alone, file), "rb") as b:
                            self.assertEqual(a.read(), b.read(), file)

    def test_material_listings_of_several_inputs_need_no_folder(self):
        again = self.copy(LAMP, "again.json")
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                code, stdout, stderr = run("--list-materials", "-j", jobs, LAMP, again, cwd=self.dir)
                self.assertEqual(code, 0, stderr)
                entries = [line for line in stdout.splitlines() if "=" in line and not line.startswith("#")]
                self.assertEqual(entries, ["Metal=1", "Paint=2"] * 2)
                self.assertEqual(sorted(os.listdir(self.dir)), ["again.json"], "nothing written")

    def test_refusals(self):
        out = os.path.join(self.dir, "out")
        cases = [
            ([LAMP, LAMP], "several scenes or models need --out DIR"),
            (["--out", out, "--glb", "sub/m.glb", LAMP, LAMP], '--glb "sub/m.glb": with several scenes or models'),
            (["--out", out, "--preview", "..", LAMP, LAMP], '--preview "..": with several'),
            (["--out", out, "--obj", os.path.join(self.dir, "m.obj"), LAMP, LAMP], "give a file name"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, _, stderr = run(*args)
                self.assertEqual(code, 2, stderr)
                self.assertIn(message, stderr)
        self.assertFalse(os.path.exists(out), "nothing written")


def run_on_terminal(*args):
    """Runs the tool with stderr on a pseudo-terminal; answers (exit code, stdout, terminal output)."""
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(tool_command(*args), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=slave)
    finally:
        os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's last writer has gone
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    stdout = process.stdout.read()
    process.stdout.close()
    return (process.wait(timeout=300), stdout.decode("utf-8", "replace"),
            without_plugin_width_line(seen.decode("utf-8", "replace")))


@unittest.skipUnless(os.path.exists(SPIDER), "assimp-testmodels is not installed")
class ProgressTest(ToolCase):
    def setUp(self):
        super().setUp()
        self.args = ["--out", os.path.join(self.dir, "out"), "--glb", os.path.join(self.dir, "spider.glb"), SPIDER]

    def test_silent_when_stderr_is_no_terminal(self):
        code, stdout, stderr = run(*self.args)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(stderr, "")
        self.assertIn("wrote", stdout)

    def test_steps_and_shares_on_a_terminal(self):
        code, stdout, terminal = run_on_terminal(*self.args)
        self.assertEqual(code, 0, terminal)
        lines = terminal.split("\r")
        self.assertIn("vantrel-extract: importing spider.obj", lines)
        self.assertIn("vantrel-extract: importing spider.obj 100%", lines)
        for line in lines:
            self.assertRegex(line, r"^(vantrel-extract: (importing|writing) \S+( \d+%)?)? *$")
        steps = [line for line in lines if line.strip()]
        self.assertIn("vantrel-extract: writing spider.glb", steps)
        self.assertEqual(lines[-1].strip(), "", "the line is taken away at the end")
        self.assertNotIn("vantrel-extract", stdout, "progress goes to stderr only")
        self.assertIn("wrote", stdout)

    def test_one_line_for_several_models_in_processes(self):
        out = os.path.join(self.dir, "several")
        code, stdout, terminal = run_on_terminal("-j", "2", "--out", out, SPIDER, LAMP, SPIDER)
        self.assertEqual(code, 0, terminal)
        steps = [line.strip() for line in terminal.split("\r") if line.strip()]
        self.assertTrue(steps, "progress shown")
        for line in steps:
            self.assertRegex(line, r"^vantrel-extract: [1-3]/3 done$")
        self.assertEqual(terminal.split("\r")[-1].strip(), "", "the line is taken away at the end")
        self.assertTrue(stdout.rstrip().endswith("failed; " + stdout.rstrip().rsplit("failed; ", 1)[1]))

    def test_messages_start_on_a_clean_line(self):
        code, _, terminal = run_on_terminal("--object", "spider.obj/Nothing", SPIDER)
        self.assertEqual(code, 1)
        # The progress line is blanked and the cursor back at its start before the message.
        self.assertRegex(terminal, r"importing spider\.obj 100%\r {37,}\rvantrel-extract: no object")


if __name__ == "__main__":
    unittest.main()
