"""Runs that used to end in silent success or lose members: concatenating the
archive into itself, a cut-off archive, appending over what follows the
end-of-archive blocks, a file-size limit, totals to a full standard error,
a --to-command killed by a signal, and --delete with --verify."""

import os
import resource
import shutil
import subprocess
import unittest

from pelktest import BLOCK, PELK, PelkTestCase, archive, diag, eot, member

FAIL = "Exiting with failure status due to previous errors"
FATAL = "Error is not recoverable: exiting now"
USAGE = "Try `%s --help' or `%s --usage' for more information.\n" % (PELK, PELK)
RECORD = 20 * BLOCK


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ConcatenateItselfCase(PelkTestCase):
    def test_archive_is_not_concatenated_into_itself(self):
        """By its own name, a hard link or a symbolic link: the archive is
        recognised by device and inode and left as it was."""
        self.write("big", os.urandom(3 * RECORD))
        self.assertRun(self.run_pelk("-cf", "b.pelk", "big"))
        os.link(self.path("b.pelk"), self.path("hard.pelk"))
        os.symlink("b.pelk", self.path("soft.pelk"))
        before = read(self.path("b.pelk"))
        for name in ("b.pelk", "hard.pelk", "soft.pelk"):
            with self.subTest(name=name):
                r = self.run_pelk("-Af", "b.pelk", name)
                self.assertRun(r, 0, err=diag("%s: file is the archive; not dumped" % name))
                self.assertEqual(read(self.path("b.pelk")), before)
                self.assertRun(self.run_pelk("-tif", "b.pelk"), out="big\n")

    def test_other_archives_are_still_added(self):
        self.write("f", "first\n")
        self.write("g", "second\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))
        self.assertRun(self.run_pelk("-cf", "o.pelk", "g"))
        r = self.run_pelk("-Af", "a.pelk", "a.pelk", "o.pelk", "--warning=no-ignore-archive")
        self.assertRun(r, 0, err="")
        self.assertRun(self.run_pelk("-tif", "a.pelk"), out="f\ng\n")


class TruncatedArchiveCase(PelkTestCase):
    """Two members of one data block each: the first ends at byte 1024, the
    second at 2048, and the end-of-archive blocks follow."""

    def setUp(self):
        super().setUp()
        self.whole = archive(member("a", data="first\n"), member("b", data="second\n"), eot())

    def cut(self, size):
        return self.write("cut.pelk", self.whole[:size])

    def test_cut_archive_is_reported(self):
        cases = [
            # (bytes kept, members listed, message)
            (1024, "a\n", "cut.pelk: Archive ends at byte 1024 with no end-of-archive block; "
                          "it seems truncated"),
            (1300, "a\n", "cut.pelk: Archive ends at byte 1300 inside a block; it seems truncated"),
            (2048, "a\nb\n", "cut.pelk: Archive ends at byte 2048 with no end-of-archive block; "
                             "it seems truncated"),
            (2100, "a\nb\n", "cut.pelk: Archive ends at byte 2100 inside a block; it seems truncated"),
        ]
        for size, listed, message in cases:
            with self.subTest(size=size):
                self.cut(size)
                self.assertRun(self.run_pelk("-tf", "cut.pelk"), 2, out=listed, err=diag(message, FAIL))
                self.assertRun(self.run_pelk("-tif", "cut.pelk"), 2, out=listed, err=diag(message, FAIL))

    def test_extract_and_compare_report_it_too(self):
        self.cut(1024)
        message = ("cut.pelk: Archive ends at byte 1024 with no end-of-archive block; "
                   "it seems truncated")
        os.mkdir(self.path("out"))
        self.assertRun(self.run_pelk("-xf", "../cut.pelk", cwd=self.path("out")), 2,
                       err=diag(message.replace("cut.pelk", "../cut.pelk"), FAIL))
        self.assertEqual(read(self.path("out", "a")), b"first\n")
        self.assertRun(self.run_pelk("-df", "../cut.pelk", cwd=self.path("out")), 2,
                       err=diag(message.replace("cut.pelk", "../cut.pelk"), FAIL))

    def test_standard_input_is_reported(self):
        r = self.run_pelk("-tf", "-", stdin=self.whole[:1300])
        self.assertRun(r, 2, out="a\n",
                       err=diag("-: Archive ends at byte 1300 inside a block; it seems truncated", FAIL))

    def test_complete_endings_say_nothing_more(self):
        lone = self.whole[:2048] + eot(1)
        cases = [
            ("whole", self.whole, 0, ""),
            ("end blocks, no record padding", self.whole[:3072], 0, ""),
            ("one zero block", lone, 0, diag("A lone zero block at 5")),
            ("one zero block, warning off", lone, 0, ""),
        ]
        for label, data, status, err in cases:
            with self.subTest(label):
                self.write("a.pelk", data)
                extra = ["--warning=no-alone-zero-block"] if "off" in label else []
                self.assertRun(self.run_pelk("-tf", "a.pelk", *extra), status, out="a\nb\n", err=err)

    def test_names_found_before_the_cut(self):
        """With --occurrence reading stops once every named member is
        found: the cut is never reached."""
        self.cut(1300)
        self.assertRun(self.run_pelk("-tf", "cut.pelk", "--occurrence", "a"), 0, out="a\n", err="")


if __name__ == "__main__":
    unittest.main()
