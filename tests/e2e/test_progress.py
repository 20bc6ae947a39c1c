"""--progress: a line on standard error when it is a terminal, erased at the
end; nothing at all elsewhere."""

import os
import re
import select
import subprocess

from pelktest import PELK, PelkTestCase

LINE = r"\r[0-9.]+[KMG]?i?B  [0-9.]+[KMG]?i?B/s"


class ProgressTest(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"big": os.urandom(1 << 20), "small": "x\n"})

    def on_terminal(self, *args, stdout_too=False):
        """Runs pelk with standard error (and, with stdout_too, standard
        output) on a pseudo-terminal; returns everything written to it."""
        master, slave = os.openpty()
        try:
            proc = subprocess.Popen([PELK, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                    stdout=slave if stdout_too else subprocess.DEVNULL, stderr=slave)
        finally:
            os.close(slave)
        seen = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                proc.kill()
                self.fail("no end of output from pelk within 60 s")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is gone once pelk ends
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        self.assertEqual(proc.wait(timeout=60), 0, seen)
        return seen.decode()

    def test_reading_shows_percent_and_erases(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-b1", "big", "small"), 0, out="", err="")
        seen = self.on_terminal("--progress", "-tf", "a.pelk", "-b1")
        self.assertRegex(seen, LINE + r"  +\d+%")
        self.assertTrue(seen.endswith("\r\x1b[K"), repr(seen))

    def test_creating_knows_its_total_from_the_names(self):
        os.mkdir(self.path("sub"))
        os.rename(self.path("big"), self.path("sub", "big"))
        for args in (["sub"], ["-C", "sub", "big"]):
            with self.subTest(args=args):
                seen = self.on_terminal("--progress", "-cf", "b.pelk", "-b1", *args)
                self.assertRegex(seen, LINE + r"  +\d+%")
                self.assertTrue(seen.endswith("\r\x1b[K"), repr(seen))
        # An incremental dump stores only what changed: no total is claimed.
        seen = self.on_terminal("--progress", "-cf", "c.pelk", "-b1", "-g", "snap", "sub")
        self.assertRegex(seen, LINE)
        self.assertNotIn("%", seen)

    def test_diagnostics_start_on_a_clean_line(self):
        # The warning about the absolute name comes after big's records drew the line.
        seen = self.on_terminal("--progress", "-cf", "c.pelk", "-b1", "big", self.path("small"))
        self.assertRegex(seen, LINE + r".*\r\x1b\[K[^\r]*: Removing leading `/' from member names\r?\n")

    def test_listing_lines_start_on_a_clean_line(self):
        self.tree({"more": os.urandom(1 << 20)})
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-b1", "big", "small", "more"), 0, out="", err="")
        seen = self.on_terminal("--progress", "-tvf", "a.pelk", "-b1", stdout_too=True)
        listed = [line for line in seen.split("\n") if line.rstrip("\r").endswith((" big", " small", " more"))]
        self.assertEqual(len(listed), 3, repr(seen))
        for line in listed:
            # What stands on the terminal's line: the text after its last
            # carriage return holds the member line and no progress text.
            self.assertNotIn("B/s", line.rstrip("\r").split("\r")[-1], repr(line))

    def test_silent_when_not_a_terminal(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "big"), 0, out="", err="")
        for args in (["-tf", "a.pelk"], ["-cf", "d.pelk", "big"], ["-xf", "a.pelk", "-C", "."]):
            with self.subTest(args=args):
                r = self.run_pelk("--progress", *args)
                self.assertEqual(r.err, b"", r)
                self.assertEqual(r.status, 0, r)
        r = self.run_pelk("--progress", "-tf", "a.pelk")
        self.assertEqual(r.stdout, "big\n")
