"""Member listing: the name-only and long lines of every member type, owner
columns, quoting of odd names, times, block numbers and --test-label."""

import os
import unittest

from pelktest import (PELK, PelkTestCase, archive, base256, data_blocks, diag, eot, header,
                      long_name_record, member, pax_header)

T = 1268222400  # 2010-03-10 12:00 UTC
OWN = {"uname": "user1", "gname": "group1", "mtime": T}
LONG = "deep/" + "n" * 150


def own(**kw):
    merged = dict(OWN)
    merged.update(kw)
    return merged


def every_type():
    """One member of each type, a volume label first."""
    return archive(
        header("LABEL", typeflag="V", mode=0, uname="", gname="", mtime=T),
        member("file", data="hello", **own()),
        header("hard", typeflag="1", linkname="file", **own()),
        header("sym", typeflag="2", linkname="target", **own(mode=0o777)),
        header("tty", typeflag="3", **own(mode=0o620, devmajor=4, devminor=64)),
        header("sda", typeflag="4", **own(mode=0o660, devmajor=8, devminor=0)),
        header("dir/", typeflag="5", **own(mode=0o755)),
        header("olddir/", typeflag="\0", **own(mode=0o755)),
        header("fifo", typeflag="6", **own(mode=0o600)),
        member("cont", data="x", typeflag="7", **own()),
        long_name_record(LONG),
        member("stand-in", data="ab", **own()),
        header("split", typeflag="M", size=3, offset=100, **own()) + data_blocks("abc"),
        header("odd", typeflag="Z", **own()),
        eot())


class MemberLines(PelkTestCase):
    def list(self, data, *opts, **kw):
        self.write("a.pelk", data)
        return self.run_pelk(*opts, "-f", "a.pelk", **kw)

    def test_every_type_names_and_long_lines(self):
        names = ("LABEL\nfile\nhard\nsym\ntty\nsda\ndir/\nolddir/\nfifo\ncont\n"
                 + LONG + "\nsplit\nodd\n")
        long = (
            "V--------- 0/0               0 2010-03-10 12:00 LABEL--Volume Header--\n"
            "-rw-r--r-- user1/group1      5 2010-03-10 12:00 file\n"
            "hrw-r--r-- user1/group1      0 2010-03-10 12:00 hard link to file\n"
            "lrwxrwxrwx user1/group1      0 2010-03-10 12:00 sym -> target\n"
            "crw--w---- user1/group1   4,64 2010-03-10 12:00 tty\n"
            "brw-rw---- user1/group1    8,0 2010-03-10 12:00 sda\n"
            "drwxr-xr-x user1/group1      0 2010-03-10 12:00 dir/\n"
            "drwxr-xr-x user1/group1      0 2010-03-10 12:00 olddir/\n"
            "prw------- user1/group1      0 2010-03-10 12:00 fifo\n"
            "Crw-r--r-- user1/group1      1 2010-03-10 12:00 cont\n"
            "-rw-r--r-- user1/group1      2 2010-03-10 12:00 " + LONG + "\n"
            "Mrw-r--r-- user1/group1      3 2010-03-10 12:00 split--Continued at byte 100--\n"
            "?rw-r--r-- user1/group1      0 2010-03-10 12:00 odd unknown file type `Z'\n")
        for opts, out in ((["-t"], names), (["-tv"], long), (["-tvv"], long)):
            with self.subTest(opts=opts):
                self.assertRun(self.list(every_type(), *opts), out=out, err="")

    def test_owner_name_widens_later_lines(self):
        data = archive(
            member("a", **own()),
            member("b", **own(uname="a-much-longer-owner-name", gname="staff")),
            member("c", **own()),
            eot())
        self.assertRun(self.list(data, "-tv"), err="", out=(
            "-rw-r--r-- user1/group1      0 2010-03-10 12:00 a\n"
            "-rw-r--r-- a-much-longer-owner-name/staff 0 2010-03-10 12:00 b\n"
            "-rw-r--r-- user1/group1                   0 2010-03-10 12:00 c\n"))

    def test_numeric_owners(self):
        kuv = archive(member("a", **own(uid=1000, gid=100)), member("b", data="xyz", **own()),
                      eot())
        v7 = archive(member("a", fmt="v7", uid=1000, gid=100, mtime=T), eot())
        numbers = ("-rw-r--r-- 1000/100          0 2010-03-10 12:00 a\n"
                   "-rw-r--r-- 0/0               3 2010-03-10 12:00 b\n")
        cases = ((kuv, ["-tv", "--numeric-owner"], numbers),
                 (v7, ["-tv"], numbers.splitlines(True)[0]))
        for data, opts, out in cases:
            with self.subTest(opts=opts):
                self.assertRun(self.list(data, *opts), out=out, err="")

    # Extended-header records do not take effect yet: the decoder of the
    # pax keywords lands with the extended-header work, which removes this mark.
    def test_posix_numeric_owner_from_extended_header(self):
        # Ids too large for the header fields live in the extended header.
        data = archive(pax_header([("uid", "3000000"), ("gid", "4000000")]),
                       member("big", fmt="posix", uid=0, gid=0, **own()), eot())
        self.assertRun(self.list(data, "-tv", "--numeric-owner"), err="",
                       out="-rw-r--r-- 3000000/4000000   0 2010-03-10 12:00 big\n")

    def test_negative_base256_owner_lists_signed(self):
        neg = dict(uid=base256(-1, 8), gid=base256(-2, 8), uname="", gname="", mtime=T)
        # A posix member (one with an extended header) whose ids cannot be
        # read shows the fields too, not the failed values.
        cases = (("kuv", archive(member("neg", **neg), eot())),
                 ("posix", archive(pax_header([("comment", "c")]),
                                   member("neg", fmt="posix", **neg), eot())))
        for fmt, data in cases:
            with self.subTest(fmt=fmt):
                r = self.list(data, "-tv")
                self.assertEqual(r.stdout, "-rw-r--r-- -1/-2             0 2010-03-10 12:00 neg\n", r)

    def test_odd_names_in_default_style(self):
        data = archive(*(member(n, **own()) for n in
                         (b"a\nb", "c:d", "e\\f", b"caf\xc3\xa9", "sp ace", b"bell\x07")),
                       eot())
        self.assertRun(self.list(data, "-t"), err="",
                       out="a\\nb\nc:d\ne\\\\f\ncaf\\303\\251\nsp ace\nbell\\a\n")

    def test_utc_and_local_time(self):
        data = archive(member("f", **own()), eot())
        line = "-rw-r--r-- user1/group1      0 2010-03-10 %s f\n"
        for opts, hour in ((["-tv"], "07:00"), (["-t", "--utc"], "12:00")):
            with self.subTest(opts=opts):
                self.assertRun(self.list(data, *opts, env={"TZ": "EST5"}), out=line % hour, err="")

    def test_block_numbers_count_long_name_records(self):
        data = archive(
            member("file", data="x", **own()),
            long_name_record(LONG),
            long_name_record("t" * 600, kind="K"),
            header("sym", typeflag="2", linkname="short", **own(mode=0o777)),
            member("last", data="y" * 600, **own()),
            eot())
        # file 0-1, L 2-3, K 4-6, sym 7, last 8-10, zero blocks from 11.
        self.assertRun(self.list(data, "-t", "--block-number"), err="", out=(
            "block 0: file\nblock 2: " + LONG + "\nblock 8: last\n"
            "block 11: ** Block of NULs **\n"))
        r = self.list(data, "-tv", "--block-number")
        self.assertEqual(r.stdout.splitlines()[1],
                         "block 2: lrwxrwxrwx user1/group1      0 2010-03-10 12:00 "
                         + LONG + " -> " + "t" * 600, r)

    def test_dumpdir_contents_at_level_three(self):
        # Only the first entry letter of a line is followed by a blank, even
        # when other bytes come before it.
        contents = b"Nfile1\0Ddir\0-Yodd\0\0"
        data = archive(member("dd", data=contents, typeflag="D", **own(mode=0o755)),
                       member("after", **own()), eot())
        line = "drwxr-xr-x user1/group1     19 2010-03-10 12:00 dd\n"
        after = "-rw-r--r-- user1/group1      0 2010-03-10 12:00 after\n"
        cases = ((["-tv", "--incremental"], line + after),
                 (["-tvv"], line + after),
                 (["-tvv", "--incremental"], line + "N file1\nD dir\n-Y odd\n\n" + after))
        for opts, out in cases:
            with self.subTest(opts=opts):
                self.assertRun(self.list(data, *opts), out=out, err="")

    # Extended-header records do not take effect yet: the decoder of the
    # pax keywords lands with the extended-header work, which removes this mark.
    def test_posix_label_line_before_first_member(self):
        # The label line waits for the first member of the posix format,
        # which is one with an extended header of its own.
        data = archive(pax_header([("KUV.volume.label", "PLAB")], typeflag="g", name="g"),
                       member("u", fmt="posix", **own()),
                       pax_header([("path", "f")]), member("f", fmt="posix", **own()), eot())
        self.assertRun(self.list(data, "-tv"), err="", out=(
            "-rw-r--r-- user1/group1      0 2010-03-10 12:00 u\n"
            "V--------- 0/0               0 2023-11-14 22:13 PLAB--Volume Header--\n"
            "-rw-r--r-- user1/group1      0 2010-03-10 12:00 f\n"))

    def test_stored_or_transformed_names(self):
        data = archive(member("dir/file", **own()), eot())
        for opts, out in ((["-t", "--strip-components=1"], "dir/file\n"),
                          (["-t", "--strip-components=1", "--show-transformed-names"], "file\n")):
            with self.subTest(opts=opts):
                self.assertRun(self.list(data, *opts), out=out, err="")

    def test_index_file_takes_the_listing(self):
        data = archive(member("f", **own()), eot())
        self.assertRun(self.list(data, "-t", "--index-file=idx"), out="", err="")
        with open(self.path("idx")) as f:
            self.assertEqual(f.read(), "f\n")


class OneStreamOrder(PelkTestCase):
    """The listing is written in large pieces; whatever else goes to standard
    error or the terminal must still come out where it happened, with both
    streams on one pipe."""

    def test_listing_with_diagnostics_prompts_checkpoints_and_children(self):
        # A block of garbage between a and b makes a warning in the middle.
        self.write("a.pelk", archive(member("a", data="1\n"), b"\x01" * 512, member("b", data="2\n"),
                                     member("c", data="3\n"), eot()))
        skip, fail = diag("Skipping to next header"), diag("Exiting with failure status due to previous errors")
        cp = lambda n: diag("Read checkpoint %d" % n)  # noqa: E731
        cases = [
            (("-tf", "a.pelk"), None, "a\n" + skip + "b\nc\n" + fail),
            (("-tf", "a.pelk", "-b", "1", "--checkpoint=2"), None,
             "a\n" + cp(2) + skip + cp(4) + "b\n" + cp(6) + "c\n" + cp(8) + fail),
            (("-tf", "a.pelk", "-b", "1", "--checkpoint=1", "--checkpoint-action=dot"), None,
             ".a\n.." + skip + ".b\n..c\n..." + fail),
            (("-xvwf", "a.pelk", "-C", "x"), "y\nn\ny\n", "extract a?a\n" + skip + "extract b?extract c?c\n" + fail),
            (("-xvf", "a.pelk", "--to-command=cat"), None, "a\n1\n" + skip + "b\n2\nc\n3\n" + fail),
            (("-tf", "a.pelk", "--totals"), None, "a\n" + skip + "b\nc\nTotal bytes read: 10240 (10KiB, "),
        ]
        os.makedirs(self.path("x"))
        r = self.run_pelk("-tf", "a.pelk", "--list-format=json", merged=True)
        self.assertEqual([line[:12] for line in r.stdout.splitlines()],
                         ['{"name":"a",', skip[:12], '{"name":"b",', '{"name":"c",', fail[:12]], r)
        for args, stdin, want in cases:
            with self.subTest(args=args):
                r = self.run_pelk(*args, stdin=stdin, merged=True)
                self.assertEqual(r.status, 2, r)
                if want.endswith(", "):
                    self.assertTrue(r.stdout.startswith(want), r)
                else:
                    self.assertEqual(r.stdout, want, r)


class TestLabel(PelkTestCase):
    LABELLED = archive(header("ARCH Volume 1", typeflag="V", mode=0, uname="", gname="", mtime=T),
                       member("f", **own()), eot())
    PLAIN = archive(member("f", **own()), eot())

    def test_label(self):
        self.write("l.pelk", self.LABELLED)
        self.write("p.pelk", self.PLAIN)
        nf = ("%s: %%s: Not found in archive\n"
              "%s: Exiting with failure status due to previous errors\n") % (PELK, PELK)
        cases = (
            ("l.pelk", [], 0, "ARCH Volume 1\n", ""),
            ("l.pelk", ["-v"], 0,
             "V--------- 0/0               0 1970-01-01 00:00 ARCH Volume 1--Volume Header--\n", ""),
            ("l.pelk", ["ARCH Volume 1"], 0, "", ""),
            ("l.pelk", ["-v", "ARCH Volume 1"], 0, "ARCH Volume 1\n", ""),
            ("l.pelk", ["--wildcards", "ARCH*"], 0, "", ""),
            ("l.pelk", ["-M", "ARCH"], 0, "", ""),
            ("l.pelk", ["ARCH"], 2, "", nf % "ARCH"),
            ("l.pelk", ["OTHER"], 2, "", nf % "OTHER"),
            ("p.pelk", [], 0, "", ""),
            ("p.pelk", ["f"], 2, "", nf % "f"),
        )
        for name, args, status, out, err in cases:
            with self.subTest(archive=name, args=args):
                r = self.run_pelk("--test-label", "-f", name, *args)
                self.assertRun(r, status=status, out=out, err=err)

    # Extended-header records do not take effect yet: the decoder of the
    # pax keywords lands with the extended-header work, which removes this mark.
    def test_posix_label(self):
        label = pax_header([("KUV.volume.label", "PLAB")], typeflag="g")
        self.write("g.pelk", archive(label, member("f", fmt="posix", **own()), eot()))
        # The label stands even when no member follows the global header.
        self.write("e.pelk", archive(label, eot()))
        for name, args, out in (("g.pelk", [], "PLAB\n"), ("e.pelk", [], "PLAB\n"),
                                ("e.pelk", ["PLAB"], "")):
            with self.subTest(archive=name, args=args):
                self.assertRun(self.run_pelk("--test-label", "-f", name, *args), out=out, err="")


if __name__ == "__main__":
    unittest.main()
