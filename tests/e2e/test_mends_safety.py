"""Hostile archive contents and results that once came out wrong: modes an
archive does not validly give, crafted continuation offsets, metadata set
through names that changed, short writes, member selection by the stored
name, and directory status when an archive scatters a directory's members."""

import os
import stat
import unittest

from pelktest import (PelkTestCase, archive, base256, diag, eot, header, is_root, member)

T1 = 1000000000  # 2001-09-09
FAIL = "Exiting with failure status due to previous errors"


class Case(PelkTestCase):
    def extract(self, *parts, args=(), where="out"):
        """Extracts an archive of the parts (end blocks added) into where."""
        self.write("a.pelk", archive(*parts, eot()))
        os.makedirs(self.path(where), exist_ok=True)
        return self.run_pelk("-xf", self.path("a.pelk"), *args, cwd=self.path(where))


class HeaderFields(Case):
    def test_unreadable_mode_grants_no_bits(self):
        cases = (
            (b"0x04755\0", "Archive contains `0x04755' where numeric mode_t value expected"),
            (b"\xff" * 8, "Archive value -1 is out of mode_t range 0..16777215"),
            (b"\x80\0\0\0\x01\0\x0f\xff", "Archive value 16781311 is out of mode_t range 0..16777215"),
        )
        for i, (field, message) in enumerate(cases):
            with self.subTest(message=message):
                where = "out%d" % i
                r = self.extract(member("f", data="x", mode=field), args=("-p",), where=where)
                self.assertRun(r, status=2, out="", err=diag(message, FAIL))
                self.assertEqual(stat.S_IMODE(os.lstat(self.path(where, "f")).st_mode), 0)

    def test_continuation_offset_that_overflows_differs(self):
        self.write("f", "0123456789")
        m = header("f", typeflag="M", size=10, offset=base256(2 ** 63 - 1, 12)) + b"0123456789".ljust(512, b"\0")
        self.write("a.pelk", archive(m, eot()))
        r = self.run_pelk("-df", "a.pelk")
        self.assertRun(r, status=1, out="f: Size differs\n", err="")


if __name__ == "__main__":
    unittest.main()
