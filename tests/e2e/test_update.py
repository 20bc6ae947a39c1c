"""Adding to existing archives: appending files (-r), updating by
modification time (-u) and concatenating archives (-A)."""

import os
import unittest

from pelktest import BLOCK, PelkTestCase, archive, diag, eot, header, long_name_record, member

RECORD = 20 * BLOCK
T0 = 1700000000  # 2023-11-14 22:13:20 UTC


def names_of(result):
    return result.stdout.splitlines()


class AppendCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("new.txt", "fresh\n")
        os.utime(self.path("new.txt"), (T0 + 60, T0 + 60))

    def test_append_in_each_format(self):
        """New members follow the old ones directly, in the old member's format."""
        for fmt in ("v7", "oldkuv", "ustar", "posix", "kuv"):
            with self.subTest(fmt=fmt):
                self.write("ar.pk", archive(member("old.txt", "old\n", fmt=fmt, uid=0, gid=0, mtime=T0),
                                            eot()))
                self.assertRun(self.run_pelk("-rf", "ar.pk", "--owner=0", "--group=0", "new.txt"))
                with open(self.path("ar.pk"), "rb") as f:
                    data = f.read()
                self.assertEqual(len(data), RECORD)
                # The new header sits right after the old member's data, with
                # the old member's magic.
                self.assertEqual(data[2 * BLOCK + 257:2 * BLOCK + 265], header(fmt=fmt)[257:265])
                self.assertRun(self.run_pelk("-tvf", "ar.pk", "--numeric-owner"), out=(
                    "-rw-r--r-- 0/0               4 2023-11-14 22:13 old.txt\n"
                    "-rw-r--r-- 0/0               6 2023-11-14 22:14 new.txt\n"))
                out = self.path("out-" + fmt)
                os.mkdir(out)
                self.assertRun(self.run_pelk("-xf", "ar.pk", "-C", out))
                with open(os.path.join(out, "new.txt")) as f:
                    self.assertEqual(f.read(), "fresh\n")
                with open(os.path.join(out, "old.txt")) as f:
                    self.assertEqual(f.read(), "old\n")

    def test_block_numbers_of_new_members(self):
        """-rvR numbers a new member by its first block, its long-name record
        included, as listing the archive does, whatever records came with the
        member read last."""
        self.write("n" * 120, "y")
        self.write("ar.pk", archive(long_name_record("o" * 600), long_name_record("t" * 600, kind="K"),
                                    header("o" * 100, typeflag="2", linkname="t" * 100), eot()))
        r = self.run_pelk("-rvvRf", "ar.pk", "new.txt", "n" * 120)
        listing = self.run_pelk("-tvRf", "ar.pk").stdout.splitlines(keepends=True)
        # The link and its records take blocks 0 to 6; new.txt 7 and 8.
        self.assertEqual([line.split(":")[0] for line in listing[1:3]], ["block 7", "block 9"])
        self.assertRun(r, out="".join(listing[1:3]), err="")

    def test_marker_mid_record_is_overwritten(self):
        """The end-of-archive blocks inside a record are replaced in place;
        nothing behind the old members is lost."""
        self.write("ar.pk", archive(member("a", "A" * 700), member("b", "B"), eot(), record_blocks=4))
        self.assertRun(self.run_pelk("-b4", "-rf", "ar.pk", "new.txt"))
        self.assertRun(self.run_pelk("-b4", "-tf", "ar.pk"), out="a\nb\nnew.txt\n")
        with open(self.path("ar.pk"), "rb") as f:
            data = f.read()
        # a: 1+2 blocks, b: 2, new.txt: 2, end: 2 -> 9 blocks in records of 4.
        self.assertEqual(len(data), 12 * BLOCK)
        self.assertEqual(data[5 * BLOCK:5 * BLOCK + 7], b"new.txt")

    def test_archive_of_smaller_records(self):
        """An archive ending in a short record (written with fewer blocks per
        record) keeps every member, old and new."""
        for size in (3000, 13000):
            with self.subTest(size=size):
                self.write("ar.pk", archive(member("a", "A" * size), eot(), record_blocks=4))
                self.write("big", "b" * 12000)
                self.assertRun(self.run_pelk("-rf", "ar.pk", "new.txt", "big"))
                self.assertRun(self.run_pelk("-tf", "ar.pk"), out="a\nnew.txt\nbig\n")
                out = self.path("out%d" % size)
                os.mkdir(out)
                self.assertRun(self.run_pelk("-xf", "ar.pk", "-C", out))
                with open(os.path.join(out, "big")) as f:
                    self.assertEqual(f.read(), "b" * 12000)
                with open(os.path.join(out, "a")) as f:
                    self.assertEqual(f.read(), "A" * size)

    def test_stray_bytes_after_last_member(self):
        """An archive cut off inside a block: the new member starts on the
        block boundary after the last whole block, so it can be read."""
        old = member("a", "A" * 100)
        self.write("ar.pk", old + b"x" * 100)
        self.assertRun(self.run_pelk("-rf", "ar.pk", "new.txt"))
        self.assertRun(self.run_pelk("-tf", "ar.pk"), out="a\nnew.txt\n")
        with open(self.path("ar.pk"), "rb") as f:
            self.assertEqual(f.read(len(old)), old)

    def test_empty_archive_takes_option_format(self):
        self.write("ar.pk", b"")
        self.assertRun(self.run_pelk("--format=ustar", "-rf", "ar.pk", "new.txt"))
        with open(self.path("ar.pk"), "rb") as f:
            data = f.read()
        self.assertEqual(data[257:265], b"ustar\x0000")
        self.assertRun(self.run_pelk("-tf", "ar.pk"), out="new.txt\n")

    def test_bad_headers_reported_once_per_run(self):
        bad = b"\x01" * BLOCK
        self.write("ar.pk", archive(bad, member("a", "x"), bad, bad, member("b", "y"), eot()))
        r = self.run_pelk("-rf", "ar.pk", "new.txt")
        self.assertRun(r, status=2, err=diag("This does not look like a pelk archive",
                                             "Skipping to next header", "Skipping to next header",
                                             "Exiting with failure status due to previous errors"))

    def test_missing_file_and_stdin_archive(self):
        self.write("ar.pk", archive(member("a", "x"), eot()))
        self.assertRun(self.run_pelk("-rf", "ar.pk", "nothere"), status=2,
                       err=diag("nothere: Cannot stat: No such file or directory",
                                "Exiting with failure status due to previous errors"))
        self.assertRun(self.run_pelk("-tf", "ar.pk"), out="a\n")
        r = self.run_pelk("-rf", "-", "new.txt")
        self.assertRun(r, status=2)
        self.assertEqual(r.stderr.splitlines()[0],
                         diag("Options `-Aru' are incompatible with `-f -'").rstrip())


class UpdateCase(PelkTestCase):
    def stamp(self, name, sec, nsec=0):
        os.utime(self.path(name), ns=(sec * 10**9 + nsec, sec * 10**9 + nsec))

    def test_time_comparison(self):
        """Equal and older files are left out, newer ones are added after the
        old member, which stays."""
        cases = [("older", -1, 0, ["f"]), ("same", 0, 0, ["f"]), ("newer", 1, 0, ["f", "f"])]
        for label, delta, nsec, expect in cases:
            with self.subTest(label):
                self.write("ar.pk", archive(member("f", "old", mtime=T0), eot()))
                self.write("f", "new")
                self.stamp("f", T0 + delta, nsec)
                self.assertRun(self.run_pelk("-uf", "ar.pk", "f"))
                self.assertEqual(names_of(self.run_pelk("-tf", "ar.pk")), expect)

    def test_fraction_counts_only_in_posix(self):
        for fmt, expect in (("posix", ["f", "f"]), ("kuv", ["f"])):
            with self.subTest(fmt=fmt):
                self.write("f", "data")
                self.stamp("f", T0, 500000000)
                self.assertRun(self.run_pelk("--format=" + fmt, "-cf", "ar.pk", "f"))
                self.stamp("f", T0, 700000000)
                self.assertRun(self.run_pelk("-uf", "ar.pk", "f"))
                self.assertEqual(names_of(self.run_pelk("-tf", "ar.pk")), expect)

    def test_directory_adds_only_newer_entries(self):
        self.tree({"d": {"a": "a", "b": "b"}})
        for n in ("d/a", "d/b", "d"):
            self.stamp(n, T0)
        self.assertRun(self.run_pelk("-cf", "ar.pk", "d"))
        self.write("d/c", "c")
        self.stamp("d/b", T0 + 5)
        self.stamp("d/c", T0 + 5)
        self.stamp("d", T0 + 5)
        self.assertRun(self.run_pelk("-uf", "ar.pk", "d"))
        got = names_of(self.run_pelk("-tf", "ar.pk"))
        # The old members stay; only the newer and the new entry follow.
        self.assertEqual(got[0], "d/")
        self.assertEqual(sorted(got[1:3]), ["d/a", "d/b"])
        self.assertEqual(sorted(got[3:]), ["d/b", "d/c"])
        out = self.path("out")
        os.mkdir(out)
        self.assertRun(self.run_pelk("-xf", "ar.pk", "-C", out))
        self.assertEqual(sorted(os.listdir(os.path.join(out, "d"))), ["a", "b", "c"])

    def test_directory_without_its_own_member(self):
        """An old member inside the named directory does not stand for the
        directory: its new files are still added."""
        self.tree({"d": {"a": "a", "b": "b"}})
        self.write("ar.pk", archive(member("d/a", "a", mtime=T0), eot()))
        self.stamp("d/a", T0)
        self.assertRun(self.run_pelk("-uf", "ar.pk", "d"))
        got = names_of(self.run_pelk("-tf", "ar.pk"))
        self.assertEqual(got[:2], ["d/a", "d/"])
        self.assertEqual(sorted(got[2:]), ["d/a", "d/b"])

    def test_directory_given_after_change_dir(self):
        """The entries of a directory named after -C are looked up there."""
        self.tree({"sub": {"d": {"a": "a"}}})
        for n in ("sub/d/a", "sub/d"):
            self.stamp(n, T0)
        self.assertRun(self.run_pelk("-cf", "ar.pk", "-C", "sub", "d"))
        self.write("sub/d/b", "b")
        self.stamp("sub/d/b", T0 + 5)
        self.assertRun(self.run_pelk("-uf", "ar.pk", "-C", "sub", "d"), err="")
        self.assertEqual(names_of(self.run_pelk("-tf", "ar.pk")), ["d/", "d/a", "d/b"])

    def test_names_not_in_archive_are_added(self):
        self.write("ar.pk", archive(member("f", "old", mtime=T0), eot()))
        self.write("f", "f")
        self.stamp("f", T0)
        self.write("g", "g")
        self.assertRun(self.run_pelk("-uvf", "ar.pk", "f", "g"), out="g\n")
        self.assertEqual(names_of(self.run_pelk("-tf", "ar.pk")), ["f", "g"])


class ConcatenateCase(PelkTestCase):
    def test_two_archives(self):
        self.write("one.pk", archive(member("a", "A"), eot()))
        self.write("two.pk", archive(member("b", "B" * 600), eot()))
        self.write("three.pk", archive(member("c", "C"), eot()))
        self.assertRun(self.run_pelk("-Af", "one.pk", "two.pk", "three.pk"))
        with open(self.path("one.pk"), "rb") as f:
            data = f.read()
        with open(self.path("two.pk"), "rb") as f:
            two = f.read()
        # The copy is verbatim and starts over the old end-of-archive blocks.
        self.assertEqual(data[2 * BLOCK:2 * BLOCK + RECORD], two)
        self.assertRun(self.run_pelk("-tf", "one.pk"), out="a\nb\n")
        self.assertRun(self.run_pelk("-itf", "one.pk"), out="a\nb\nc\n")
        out = self.path("out")
        os.mkdir(out)
        self.assertRun(self.run_pelk("-ixf", "one.pk", "-C", out))
        with open(os.path.join(out, "b")) as f:
            self.assertEqual(f.read(), "B" * 600)

    def test_unaligned_archive_is_zero_padded(self):
        self.write("one.pk", archive(member("a", "A"), eot()))
        self.write("odd.pk", member("b", "B") + b"\0" * 100)
        self.assertRun(self.run_pelk("-Af", "one.pk", "odd.pk"))
        self.assertRun(self.run_pelk("-tf", "one.pk"), out="a\nb\n")

    def test_missing_archive(self):
        self.write("one.pk", archive(member("a", "A"), eot()))
        self.assertRun(self.run_pelk("-Af", "one.pk", "nope.pk"), status=2,
                       err=diag("nope.pk: Cannot open: No such file or directory",
                                "Exiting with failure status due to previous errors"))
        self.assertRun(self.run_pelk("-tf", "one.pk"), out="a\n")


if __name__ == "__main__":
    unittest.main()
