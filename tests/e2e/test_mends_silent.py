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


if __name__ == "__main__":
    unittest.main()
