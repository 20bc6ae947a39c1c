"""Deleting members in place (--delete): the archive is rewritten with the
kept members moved down, the records that name them included, and cut after
a new end-of-archive marker."""

import os
import unittest

from pelktest import BLOCK, PelkTestCase, archive, diag, eot, long_name_record, member, pax_header, pax_record

LONG = "deep/" + "n" * 120
PAX_NAME = "pax/" + "p" * 150

A = member("a", "A" * 100)
LONG_MEMBER = long_name_record(LONG) + member(LONG[:99], "L" * 600)
PAX_MEMBER = pax_header([("path", PAX_NAME)]) + member("short", "X" * 1000, fmt="posix")
# An extended header whose data fills exactly one block.
PAX_FULL = (pax_header([("comment", "c" * 499)], name="PaxHeaders/z")
            + member("z", "Z" * 2000, fmt="posix"))
assert len(pax_record("comment", "c" * 499)) == BLOCK

# An extended header that does not repeat the long name: both travel.
BOTH_NAME = "both/" + "b" * 140
BOTH = (pax_header([("comment", "hi")], name="PaxHeaders/both") + long_name_record(BOTH_NAME)
        + member(BOTH_NAME[:99], "B" * 700, fmt="posix"))

PARTS = [("a", A), (LONG, LONG_MEMBER), (PAX_NAME, PAX_MEMBER), (BOTH_NAME, BOTH), ("z", PAX_FULL)]


class DeleteCase(PelkTestCase):
    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_each_position_and_kind(self):
        """First, long-named, pax and last members; the result is exactly the
        archive of the others, in records of 1 and of 20 blocks."""
        for blocks in (1, 20):
            for gone in [[n] for n, _ in PARTS] + [["a", "z"], [LONG, PAX_NAME]]:
                with self.subTest(blocks=blocks, gone=gone):
                    self.write("ar.pk", archive(*[p for _, p in PARTS], eot(), record_blocks=blocks))
                    r = self.run_pelk("-b%d" % blocks, "--delete", "-f", "ar.pk", *gone)
                    self.assertRun(r, out="", err="")
                    kept = [(n, p) for n, p in PARTS if n not in gone]
                    self.assertEqual(self.read("ar.pk"),
                                     archive(*[p for _, p in kept], eot(), record_blocks=blocks))
                    self.assertRun(self.run_pelk("-tf", "ar.pk"), out="".join(n + "\n" for n, _ in kept))

    def test_short_last_record(self):
        """An archive of smaller records ends in a short record when read in
        records of 20 blocks; the rewrite still lands on record boundaries."""
        for gone in ("a", "z"):
            with self.subTest(gone=gone):
                self.write("ar.pk", archive(*[p for _, p in PARTS], eot(), record_blocks=4))
                self.assertRun(self.run_pelk("--delete", "-f", "ar.pk", gone))
                self.assertEqual(self.read("ar.pk"), archive(*[p for n, p in PARTS if n != gone], eot()))

    def test_global_header_and_long_link_kept(self):
        glob = pax_header([("comment", "for all")], typeflag="g", name="GlobalHead")
        link = long_name_record("t" * 150, kind="K") + member("ln", typeflag="2", linkname="t" * 99)
        for blocks in (1, 20):
            with self.subTest(blocks=blocks):
                self.write("ar.pk", archive(A, glob, member("b", "B"), link, eot(), record_blocks=blocks))
                self.assertRun(self.run_pelk("-b%d" % blocks, "--delete", "-f", "ar.pk", "b"))
                self.assertEqual(self.read("ar.pk"), archive(A, glob, link, eot(), record_blocks=blocks))

    def test_sparse_member_moves_by_stored_size(self):
        """A sparse member's data takes its stored size, not the size of the
        file it restores, whether it is kept or dropped."""
        sparse = pax_header([("KUV.sparse.realsize", "100000")]) + member("s", "S" * 600, fmt="posix")
        c = member("c", "C" * 10)
        for gone, kept in (("a", [sparse, c]), ("s", [A, c])):
            with self.subTest(gone=gone):
                self.write("ar.pk", archive(A, sparse, c, eot()))
                self.assertRun(self.run_pelk("--delete", "-f", "ar.pk", gone), err="")
                self.assertEqual(self.read("ar.pk"), archive(*kept, eot()))

    def test_extract_after_delete(self):
        self.tree({"d": {"one": "1" * 5000, "two": "2" * 30000, "three": "3"}})
        self.assertRun(self.run_pelk("-b2", "-cf", "ar.pk", "d/one", "d/two", "d/three"))
        self.assertRun(self.run_pelk("-b2", "--delete", "-f", "ar.pk", "d/one"))
        out = self.path("out")
        os.mkdir(out)
        self.assertRun(self.run_pelk("-xf", "ar.pk", "-C", out))
        self.assertEqual(sorted(os.listdir(os.path.join(out, "d"))), ["three", "two"])
        with open(os.path.join(out, "d", "two")) as f:
            self.assertEqual(f.read(), "2" * 30000)

    def test_all_members(self):
        self.write("ar.pk", archive(A, member("b", "B" * 30000), eot()))
        self.assertRun(self.run_pelk("--delete", "-f", "ar.pk", "a", "b"))
        self.assertEqual(self.read("ar.pk"), b"\0" * 20 * BLOCK)
        self.assertRun(self.run_pelk("-tf", "ar.pk"), out="")

    def test_name_not_in_archive(self):
        original = archive(A, eot())
        self.write("ar.pk", original)
        self.assertRun(self.run_pelk("--delete", "-f", "ar.pk", "nope"), status=2, out="",
                       err=diag("nope: Not found in archive",
                                "Exiting with failure status due to previous errors"))
        self.assertEqual(self.read("ar.pk"), original)

    def test_occurrence(self):
        first = member("dup", "first")
        second = member("dup", "second")
        self.write("ar.pk", archive(first, second, A, eot()))
        self.assertRun(self.run_pelk("--delete", "--occurrence=2", "-f", "ar.pk", "dup"))
        self.assertEqual(self.read("ar.pk"), archive(first, A, eot()))

    def test_standard_input_filter(self):
        data = archive(*[p for _, p in PARTS], member("big", "b" * 20000), eot())
        r = self.run_pelk("--delete", "-f", "-", "a", stdin=data)
        self.assertRun(r, err="")
        self.assertEqual(r.out, archive(*[p for _, p in PARTS[1:]], member("big", "b" * 20000), eot()))
        # Nothing to delete: the archive passes through whole.
        r = self.run_pelk("--delete", "-f", "-", "nope", stdin=data)
        self.assertRun(r, status=2)
        self.assertEqual(r.out, data)

    def test_non_header_is_dropped(self):
        bad = b"\x01" * BLOCK
        b = member("b", "B")
        self.write("ar.pk", archive(A, member("z", "Z"), bad, b, eot()))
        self.assertRun(self.run_pelk("--delete", "-f", "ar.pk", "z"), status=2,
                       err=diag("Deleting non-header from archive",
                                "Exiting with failure status due to previous errors"))
        self.assertEqual(self.read("ar.pk"), archive(A, b, eot()))

    def test_bad_start(self):
        bad = b"\x01" * BLOCK
        self.write("ar.pk", archive(bad, A, member("b", "B"), eot()))
        self.assertRun(self.run_pelk("--delete", "-f", "ar.pk", "a"), status=2,
                       err=diag("This does not look like a pelk archive", "Skipping to next header",
                                "Exiting with failure status due to previous errors"))
        self.assertEqual(self.read("ar.pk"), archive(bad, member("b", "B"), eot()))


if __name__ == "__main__":
    unittest.main()
