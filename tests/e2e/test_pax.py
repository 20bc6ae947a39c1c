"""Extended headers: member and global records read from crafted archives,
unknown keywords, malformed records, and the extended headers written by
--format=posix with --pax-option."""

import grp
import os
import pwd
import re
import unittest

from pelktest import (PELK, PelkTestCase, archive, data_blocks, diag, eot, header, is_root, member,
                      pax_header, pax_record)

T = 1268222400  # 2010-03-10 12:00 UTC
OWN = {"uname": "user1", "gname": "group1", "mtime": T, "fmt": "posix"}
FAILED = "Exiting with failure status due to previous errors"


def own(**kw):
    merged = dict(OWN)
    merged.update(kw)
    return merged


def members(data):
    """(typeflag, name, size, data) of every header block of an archive,
    walking the sizes, up to the end-of-archive blocks."""
    out = []
    pos = 0
    while pos + 512 <= len(data) and data[pos:pos + 512] != b"\0" * 512:
        h = data[pos:pos + 512]
        name = h[:100].rstrip(b"\0")
        size = int(h[124:136].strip(b"\0 ") or b"0", 8)
        body = data[pos + 512:pos + 512 + size]
        out.append((chr(h[156]), name, size, body))
        pos += 512 + (size + 511) // 512 * 512
    return out


class Reading(PelkTestCase):
    def list(self, data, *opts):
        self.write("a.pelk", data)
        return self.run_pelk("-tv", "--utc", *opts, "-f", "a.pelk")

    def test_members_are_selected_by_their_extended_names(self):
        long_name = "d/" + "n" * 150
        data = archive(pax_header([("path", long_name)]), member("d/short", data="x", fmt="posix"),
                       pax_header([("KUV.sparse.name", "real"), ("path", "sub/real")]),
                       member("sub/real", data="y", fmt="posix"), eot())
        self.write("a.pelk", data)
        r = self.run_pelk("-tf", "a.pelk", long_name, "real")
        self.assertRun(r, 0, out=long_name + "\nreal\n", err="")
        r = self.run_pelk("-tf", "a.pelk", "d/short", "sub/real")
        self.assertRun(r, 2, out="", err=diag("d/short: Not found in archive", "sub/real: Not found in archive",
                                              "Exiting with failure status due to previous errors"))

    def test_real_size_of_a_sparse_member_does_not_move_the_next_header(self):
        # The stored data is one block; the real size is much larger.
        data = archive(pax_header([("KUV.sparse.realsize", "1048576")]),
                       member("sparse", data="x" * 512, fmt="posix"),
                       member("after", data="y", fmt="posix"), eot())
        self.write("a.pelk", data)
        r = self.run_pelk("-tf", "a.pelk")
        self.assertRun(r, 0, out="sparse\nafter\n", err="")

    def test_extended_values_replace_header_fields(self):
        long_name = "very/" + "long" * 40 + "/caf\u00e9"
        data = archive(
            pax_header([("path", long_name), ("uid", "3000000"), ("gid", "4000000"),
                        ("uname", "xuser"), ("gname", "xgroup"), ("mtime", "1268222459.999999999"),
                        ("size", "5")]),
            # The size field says nothing; the extended size tells where the
            # next header is.
            member("short", data=b"", **own()) + data_blocks("hello"),
            pax_header([("linkpath", "t" * 150), ("mtime", "-1.5")]),
            header("sym", typeflag="2", linkname="short", **own(mode=0o777)),
            member("after", data="x", **own()),
            eot())
        shown = long_name.replace("\u00e9", "\\303\\251")
        self.assertRun(self.list(data), err="", out=(
            "-rw-r--r-- xuser/xgroup      5 2010-03-10 12:00 %s\n"
            "lrwxrwxrwx user1/group1      0 1969-12-31 23:59 sym -> %s\n"
            "-rw-r--r-- user1/group1      1 2010-03-10 12:00 after\n") % (shown, "t" * 150))
        self.assertRun(self.list(data, "--numeric-owner"), err="", out=(
            "-rw-r--r-- 3000000/4000000   5 2010-03-10 12:00 %s\n"
            "lrwxrwxrwx 0/0               0 1969-12-31 23:59 sym -> %s\n"
            "-rw-r--r-- 0/0               1 2010-03-10 12:00 after\n") % (shown, "t" * 150))

    def test_global_header_applies_to_later_members(self):
        data = archive(
            member("before", **own()),
            pax_header([("uname", "guser"), ("mtime", "0")], typeflag="g", name="g1"),
            member("plain", fmt="ustar", **{k: v for k, v in own().items() if k != "fmt"}),
            pax_header([("uname", "own")]), member("mine", **own()),
            # A later global header replaces the records of the earlier one.
            pax_header([("gname", "g2")], typeflag="g", name="g2"),
            member("last", **own()),
            eot())
        self.assertRun(self.list(data), err="", out=(
            "-rw-r--r-- user1/group1      0 2010-03-10 12:00 before\n"
            "-rw-r--r-- guser/group1      0 1970-01-01 00:00 plain\n"
            "-rw-r--r-- own/group1        0 1970-01-01 00:00 mine\n"
            "-rw-r--r-- user1/g2          0 2010-03-10 12:00 last\n"))

    def test_options_supply_defaults_and_overrides(self):
        data = archive(pax_header([("uname", "own"), ("mtime", "0")]), member("f", **own()),
                       member("g", **own()), eot())
        cases = (
            ("uname=dflt", "own", "dflt"),
            ("uname:=forced", "forced", "forced"),
            ("delete=uname,delete=mt*", "user1", "user1"),
        )
        for option, first, second in cases:
            with self.subTest(option=option):
                r = self.list(data, "--pax-option=" + option)
                lines = r.stdout.splitlines()
                self.assertRun(r, err="")
                self.assertEqual([l.split()[1].split("/")[0] for l in lines], [first, second])
        # Deleting mtime keeps the header's own time.
        r = self.list(data, "--pax-option=delete=mtime")
        self.assertIn("2010-03-10 12:00 f", r.stdout)

    def test_unknown_keywords(self):
        data = archive(pax_header([("LIBX.thing", "1"), ("comment", "known"), ("path", "f")]),
                       member("x", **own()), eot())
        line = "-rw-r--r-- user1/group1      0 2010-03-10 12:00 f\n"
        self.assertRun(self.list(data), out=line,
                       err=diag("Ignoring unknown extended header keyword `LIBX.thing'"))
        self.assertRun(self.list(data, "--warning=no-unknown-keyword"), out=line, err="")
        data = archive(pax_header([("LIBX.\x1b[31m", "1"), ("path", "f")]), member("x", **own()), eot())
        self.assertRun(self.list(data), out=line,
                       err=diag("Ignoring unknown extended header keyword `LIBX.\\033[31m'"))

    def test_malformed_records_stop_their_header(self):
        ok = pax_record("uname", "early")
        cases = (
            (b"path=x\n", "Malformed extended header: missing length"),
            (b"99999999999999999999999 path=x\n", "Extended header length is out of allowed range"),
            (b"60 path=x\n", "Extended header length 60 is out of range"),
            (b"9path=ab\n", "Malformed extended header: missing blank after length"),
            (b"9 pathxa\n", "Malformed extended header: missing equal sign"),
            (b"9 path=ab", "Malformed extended header: missing newline"),
            (pax_record("uid", "12x"), "Malformed extended header: invalid uid=12x"),
            (pax_record("mtime", "1e5"), "Malformed extended header: invalid mtime=1e5"),
            (pax_record("gid", "99999999999"), "Extended header gid=99999999999 is out of range 0..4294967295"),
            (pax_record("KUV.sparse.numblocks", "2") + pax_record("KUV.sparse.map", "0,10,20"),
             "Malformed extended header: invalid KUV.sparse.map: odd number of values"),
            # Values from the archive are quoted: no terminal control reaches stderr.
            (pax_record("mtime", "1\x1b]2;owned\x07"),
             "Malformed extended header: invalid mtime=1\\033]2;owned\\a"),
            (pax_record("uid", "9" * 30 + "\x1b[2J"),
             "Malformed extended header: invalid uid=" + "9" * 30 + "\\033[2J"),
            (pax_record("KUV.sparse.numblocks", "1") + pax_record("KUV.sparse.map", "0,10\x1b5"),
             "Malformed extended header: invalid KUV.sparse.map: unexpected delimiter \\033"),
            (pax_record("KUV.sparse.numblocks", "0") + pax_record("KUV.sparse.offset", "0"),
             "Malformed extended header: excess KUV.sparse.offset=0"),
        )
        for bad, message in cases:
            with self.subTest(message=message):
                records = ok + bad
                data = archive(header("PaxHeaders/x", typeflag="x", size=len(records), fmt="posix")
                               + data_blocks(records),
                               member("x", **own()), member("next", data="abc", **own()), eot())
                r = self.list(data)
                self.assertRun(r, status=2, err=diag(message, FAILED))
                # The records before the bad one stand; the members after it
                # are listed as usual.
                self.assertEqual(r.stdout.splitlines()[0].split()[1], "early/group1")
                self.assertTrue(r.stdout.endswith(" next\n"), r)

    @unittest.skipUnless(is_root(), "owners are restored only by root")
    def test_extraction_maps_the_extended_owner_names(self):
        try:
            uid, gid = pwd.getpwnam("daemon").pw_uid, grp.getgrnam("daemon").gr_gid
        except KeyError:
            self.skipTest("no user and group daemon")
        # (names and ids of the fields, extended records, owner expected)
        cases = (
            ("no-such-user-1", 1234, [("uname", "daemon"), ("gname", "daemon")], (uid, gid)),
            ("daemon", 0, [("uid", "3000000"), ("gid", "3000001")], (uid, gid)),
            ("daemon", 1234, [("uname", "no-such-user-2"), ("gname", "no-such-user-2")], (1234, 1234)),
            ("no-such-user-3", 0, [("uname", "no-such-user-4"), ("gname", "no-such-user-4"),
                                   ("uid", "3000000"), ("gid", "3000001")], (3000000, 3000001)),
        )
        parts = []
        for i, (name, ident, records, _) in enumerate(cases):
            parts.append(pax_header(records))
            parts.append(member("f%d" % i, data="x", uid=ident, gid=ident,
                                **own(uname=name, gname=name)))
        self.write("a.pelk", archive(*parts, eot()))
        os.mkdir(self.path("out"))
        self.assertRun(self.run_pelk("-xf", "../a.pelk", cwd=self.path("out")), out="", err="")
        for i, case in enumerate(cases):
            with self.subTest(case=case):
                st = os.lstat(self.path("out", "f%d" % i))
                self.assertEqual((st.st_uid, st.st_gid), case[3])

    def test_extended_header_cut_short(self):
        data = pax_header([("path", "p" * 600)]) + member("x", **own())
        self.write("a.pelk", data[:1024])
        r = self.run_pelk("-tf", "a.pelk")
        self.assertEqual(r.status, 2, r)
        self.assertIn("Unexpected EOF in archive", r.stderr)


class Writing(PelkTestCase):
    def create(self, *opts, names=("d",)):
        r = self.run_pelk("--format=posix", *opts, "-cf", "a.pelk", *names)
        if not os.path.exists(self.path("a.pelk")):
            return r, None
        with open(self.path("a.pelk"), "rb") as f:
            return r, f.read()

    def test_long_and_non_ascii_names_round_trip(self):
        long_dir = "d/" + "n" * 120
        self.tree({"d": {"n" * 120: {"caf\u00e9": "data"}, "sym": ("symlink", "t" * 140)}})
        r, data = self.create()
        self.assertRun(r, out="", err="")
        entries = members(data)
        xnames = [e[1].decode("utf-8", "surrogateescape") for e in entries if e[0] == "x"]
        # Names are cut to the 100 bytes of the name field.
        self.assertRegex(xnames[0], r"^\./PaxHeaders\.\d+/d$")
        self.assertTrue(any(re.fullmatch(r"d/PaxHeaders\.\d+/n+", n) for n in xnames), xnames)
        self.assertTrue(any(re.fullmatch(r"d/PaxHeaders\.\d+/sym", n) for n in xnames), xnames)
        self.assertTrue(all(len(n) <= 100 for n in xnames), xnames)
        # Every header has a record block of its own right before its member.
        body = b"".join(e[3] for e in entries if e[0] == "x")
        self.assertIn(pax_record("path", long_dir + "/caf\u00e9"), body)
        self.assertIn(pax_record("linkpath", "t" * 140), body)
        r = self.run_pelk("-tf", "a.pelk", env={"LC_ALL": "C.UTF-8"})
        self.assertRun(r, err="")
        self.assertEqual(sorted(r.stdout.splitlines()),
                         sorted(["d/", long_dir + "/", long_dir + "/caf\u00e9", "d/sym"]))

    def test_times_beyond_the_header_field(self):
        # The member's time goes into the records; the extended header's own
        # date is brought into its field.
        for mtime, xdate, listed in ((-86400, 0, "1969-12-31 00:00"),
                                     (8 ** 11, 8 ** 11 - 1, "2242-03-16 12:56")):
            with self.subTest(mtime=mtime):
                self.tree({"f": "x"})
                os.utime(self.path("f"), (mtime, mtime))
                r, data = self.create(names=("f",))
                self.assertRun(r, out="", err="")
                (x, _, _, body), (m, _, _, _) = members(data)
                self.assertEqual((x, m), ("x", "0"))
                self.assertIn(pax_record("mtime", str(mtime)), body)
                self.assertEqual(data[136:148], b"%011o\0" % xdate)
                r = self.run_pelk("-tvf", "a.pelk", "--utc")
                self.assertRun(r, err="")
                self.assertIn(" %s f\n" % listed, r.stdout)

    def test_pax_options_shape_the_records(self):
        self.tree({"d": {"f": "x"}})
        os.utime(self.path("d", "f"), ns=(T * 10**9 + 5, T * 10**9 + 500))
        r, data = self.create("--pax-option=delete=atime,delete=ctime,uname:=nobody,"
                              "exthdr.name=%d/XH/%f,exthdr.mtime=86400", names=("d/f",))
        self.assertRun(r, out="", err="")
        (x, xname, _, body), (m, mname, _, _) = members(data)
        self.assertEqual((x, xname, m, mname), ("x", b"d/XH/f", "0", b"d/f"))
        self.assertEqual(body, pax_record("mtime", "1268222400.0000005") + pax_record("uname", "nobody"))
        self.assertEqual(data[136:148], b"%011o\0" % 86400)
        r = self.run_pelk("-tvf", "a.pelk", "--utc")
        self.assertRun(r, err="")
        self.assertRegex(r.stdout, r"^-rw-r--r-- nobody/\S+ +1 2010-03-10 12:00 d/f\n$")

    def test_global_records_open_the_archive(self):
        self.tree({"d": {"f": "x"}})
        r, data = self.create("--pax-option=comment=hello,LIBX.a=1,globexthdr.name=%d/G.%n%f,"
                              "globexthdr.mtime=100", names=("d/f",))
        self.assertRun(r, out="", err="")
        (g, gname, _, body), (x, _, _, _), (m, _, _, _) = members(data)
        self.assertEqual((g, gname, x, m), ("g", b"/G.1", "x", "0"))
        # The most recent option comes first.
        self.assertEqual(body, pax_record("LIBX.a", "1") + pax_record("comment", "hello"))
        self.assertEqual(data[136:148], b"%011o\0" % 100)
        # Without a template the name is under TMPDIR.
        r = self.run_pelk("--format=posix", "--pax-option=comment=x", "-cf", "b.pelk", "d",
                          env={"TMPDIR": "/scratch"})
        self.assertRun(r, out="", err="")
        with open(self.path("b.pelk"), "rb") as f:
            self.assertRegex(f.read(100).rstrip(b"\0"), rb"^/scratch/GlobalHead\.\d+\.1$")

    def test_refused_options(self):
        self.tree({"d": {"f": "x"}})
        usage = "Try `%s --help' or `%s --usage' for more information.\n" % (PELK, PELK)
        cases = (
            ("delete=KUV.*", 2, diag("Pattern `KUV.*' cannot be used") + usage),
            ("KUV.dumpdir:=x", 2, diag("Keyword KUV.dumpdir cannot be overridden") + usage),
            ("nokeyword", 2, diag("Keyword nokeyword is unknown or not yet implemented") + usage),
            ("exthdr.mtime=abc", 2, diag("Time stamp is out of allowed range", FAILED)),
        )
        for option, status, err in cases:
            with self.subTest(option=option):
                r, _ = self.create("--pax-option=" + option)
                self.assertRun(r, status=status, err=err)


if __name__ == "__main__":
    unittest.main()
