"""Extraction: member kinds with their metadata, overwrite policies, delayed
directory status, links and the protections against hostile archives."""

import os
import stat
import time
import unittest

from pelktest import (PELK, PelkTestCase, archive, diag, eot, header, is_root, member,
                      long_name_record, pax_header)

T1 = 1000000000  # 2001-09-09
T2 = 1100000000  # 2004-11-09
FAIL = "Exiting with failure status due to previous errors"


class ExtractCase(PelkTestCase):
    def extract(self, *parts, args=(), where="out", as_user=False, stdin=None, pad=True):
        """Writes an archive of the parts (the end blocks added) and extracts
        it into the directory where, which is created first."""
        data = archive(*parts, eot(), pad=pad) if pad else b"".join(parts)
        os.chmod(self.write("a.pelk", data), 0o644)
        os.makedirs(self.path(where), exist_ok=True)
        if as_user and is_root():
            for d in (self.dir, self.path(where)):
                os.chown(d, 65534, 65534)
        return self.run_pelk("-xf", self.path("a.pelk"), *args, cwd=self.path(where),
                             as_user=as_user, stdin=stdin)

    def out(self, *names):
        return self.path("out", *names)

    def read(self, *names):
        return self.read_in("out", *names)

    def read_in(self, where, *names):
        with open(self.path(where, *names), "rb") as f:
            return f.read()


class MemberKinds(ExtractCase):
    def test_each_kind_with_mode_and_time(self):
        r = self.extract(
            member("d/", typeflag="5", mode=0o750, mtime=T1),
            member("d/f", data="hello\n", mode=0o640, mtime=T2),
            member("d/s", typeflag="2", linkname="f"),
            member("d/h", typeflag="1", linkname="d/f"),
            member("d/p", typeflag="6", mode=0o600, mtime=T2),
            member("c", data="cont", typeflag="7", mode=0o600, mtime=T2),
            member("u", data="odd", typeflag="Z", mode=0o600, mtime=T2))
        self.assertRun(r, 0, out="", err=diag("Extracting contiguous files as regular files",
                                            "u: Unknown file type `Z', extracted as normal file"))
        d = os.stat(self.out("d"))
        self.assertTrue(stat.S_ISDIR(d.st_mode))
        self.assertEqual(stat.S_IMODE(d.st_mode), 0o750)
        # The directory's time is set after its contents were made.
        self.assertEqual(d.st_mtime, T1)
        f = os.stat(self.out("d/f"))
        self.assertEqual((self.read("d/f"), stat.S_IMODE(f.st_mode), f.st_mtime), (b"hello\n", 0o640, T2))
        self.assertEqual(os.readlink(self.out("d/s")), "f")
        self.assertEqual(os.stat(self.out("d/h")).st_ino, f.st_ino)
        p = os.stat(self.out("d/p"))
        self.assertTrue(stat.S_ISFIFO(p.st_mode))
        self.assertEqual((stat.S_IMODE(p.st_mode), p.st_mtime), (0o600, T2))
        self.assertEqual(self.read("c"), b"cont")
        self.assertEqual(self.read("u"), b"odd")

    @unittest.skipUnless(is_root(), "needs the super-user")
    def test_owner_devices_and_special_bits_as_root(self):
        r = self.extract(
            member("f", data="x", mode=0o4755, uid=4321, gid=4322, uname="", gname=""),
            member("d/", typeflag="5", mode=0o1777, uid=4321, gid=4322, uname="", gname=""),
            member("cd", typeflag="3", mode=0o620, devmajor=1, devminor=3, uid=4321, gid=4322,
                   uname="", gname=""),
            member("bd", typeflag="4", mode=0o600, devmajor=7, devminor=0),
            member("s", typeflag="2", linkname="f", uid=4321, gid=4322, uname="", gname=""),
            member("late", typeflag="2", linkname="/abs", uid=4323, gid=4324, uname="", gname=""))
        self.assertRun(r, 0, err="")
        # Symbolic links get their own owner, also those made at the end.
        for name, ids in (("s", (4321, 4322)), ("late", (4323, 4324))):
            st = os.lstat(self.out(name))
            self.assertEqual((st.st_uid, st.st_gid), ids)
        f = os.stat(self.out("f"))
        self.assertEqual((f.st_uid, f.st_gid, stat.S_IMODE(f.st_mode)), (4321, 4322, 0o4755))
        d = os.stat(self.out("d"))
        self.assertEqual((d.st_uid, stat.S_IMODE(d.st_mode)), (4321, 0o1777))
        c = os.stat(self.out("cd"))
        self.assertTrue(stat.S_ISCHR(c.st_mode))
        self.assertEqual((os.major(c.st_rdev), os.minor(c.st_rdev), c.st_uid, stat.S_IMODE(c.st_mode)),
                         (1, 3, 4321, 0o620))
        self.assertTrue(stat.S_ISBLK(os.stat(self.out("bd")).st_mode))

        r = self.extract(member("g", data="x", uid=4321, gid=4322, uname="", gname=""),
                         args=("--no-same-owner",))
        self.assertRun(r, 0, err="")
        self.assertEqual(os.stat(self.out("g")).st_uid, 0)

    def test_ordinary_user_gets_own_owner_and_umask_unless_p(self):
        old = os.umask(0o027)
        self.addCleanup(os.umask, old)
        parts = (member("f", data="x", mode=0o777, uid=4321, gid=4322, uname="", gname=""),
                 member("ro/", typeflag="5", mode=0o555, mtime=T1),
                 member("ro/inside", data="y", mode=0o444))
        r = self.extract(*parts, as_user=True)
        self.assertRun(r, 0, err="")
        f = os.stat(self.out("f"))
        self.assertEqual(stat.S_IMODE(f.st_mode), 0o750)
        if is_root():
            self.assertEqual(f.st_uid, 65534)
        # A read-only directory still receives its contents.
        self.assertEqual(self.read("ro/inside"), b"y")
        self.assertEqual(stat.S_IMODE(os.stat(self.out("ro")).st_mode), 0o550)

        r = self.extract(*parts, args=("-p",), where="p", as_user=True)
        self.assertRun(r, 0, err="")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("p/f")).st_mode), 0o777)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("p/ro")).st_mode), 0o555)
        self.assertEqual(os.stat(self.path("p/ro")).st_mtime, T1)

        # Only the owner's bits wait for the change of owner, which fails.
        r = self.extract(parts[0], args=("--same-owner",), where="o", as_user=True)
        self.assertRun(r, 2, err=diag("f: Cannot change ownership to uid 4321, gid 4322: Operation not permitted",
                                      FAIL))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("o/f")).st_mode), 0o750)

    def test_devices_as_ordinary_user(self):
        # The device cannot be made; the file standing at its name is kept.
        os.makedirs(self.out())
        with open(self.out("c"), "w") as fh:
            fh.write("precious")
        r = self.extract(member("c", typeflag="3", devmajor=1, devminor=3),
                         member("b", typeflag="4", devmajor=7, devminor=0),
                         member("p", typeflag="6", mode=0o640), as_user=True)
        self.assertRun(r, 2, err=diag("c: Cannot mknod: Operation not permitted",
                                      "b: Cannot mknod: Operation not permitted", FAIL))
        self.assertEqual(self.read("c"), b"precious")
        self.assertEqual(sorted(os.listdir(self.out())), ["c", "p"])
        self.assertTrue(stat.S_ISFIFO(os.stat(self.out("p")).st_mode))

    def test_missing_parents_are_made_and_listed_at_verbosity_two(self):
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        r = self.extract(member("a/b/c", data="z", mtime=T2), args=("-vv",))
        self.assertRun(r, 0, err="")
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3, r)
        self.assertTrue(lines[0].endswith(" a/b/c"), r)
        for line, name in zip(lines[1:], ("a", "a/b")):
            self.assertTrue(line.startswith("drwxr-xr-x "), r)
            self.assertTrue(line.endswith(" Creating directory: " + name), r)
        # Intermediate directories get no archived metadata.
        self.assertNotEqual(os.stat(self.out("a")).st_mtime, T2)
        self.assertEqual(stat.S_IMODE(os.stat(self.out("a/b")).st_mode), 0o755)

        # An ordinary user whose umask withholds the owner's write bit still
        # fills the directories made on the way; the bit goes at the end.
        os.makedirs(self.path("user"))
        os.umask(0o222)
        r = self.extract(member("a/b/c", data="z", mode=0o644), member("m/", typeflag="5", mode=0o755),
                         member("m/f", data="y"), where="user", as_user=True)
        self.assertRun(r, 0, err="")
        self.assertEqual((self.read_in("user", "a/b/c"), self.read_in("user", "m/f")), (b"z", b"y"))
        for name in ("a", "a/b", "m"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path("user", name)).st_mode), 0o555)
        os.umask(0o022)

        # A directory that its own parents' making already produced takes
        # the member's status in place of the intermediate one.
        r = self.extract(member("x/y/.", typeflag="5", mode=0o711, mtime=T1), where="repair")
        self.assertRun(r, 0, err="")
        st = os.stat(self.path("repair/x/y"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o711, T1))
        self.assertNotEqual(os.stat(self.path("repair/x")).st_mtime, T1)

    def test_touch_and_delay_directory_restore(self):
        r = self.extract(member("d/", typeflag="5", mode=0o755, mtime=T1), member("d/f", data="x", mtime=T1),
                         member("e", data="y", mtime=T1), args=("--touch",))
        self.assertRun(r, 0, err="")
        now = time.time()
        # No time is restored, not even a directory's.
        for name in ("d", "d/f", "e"):
            self.assertLess(abs(os.stat(self.out(name)).st_mtime - now), 600)
        # The member e outside d settles d's status at once; d/f arriving
        # later has it set again, and with every directory waiting for the
        # end it is set only then.
        parts = (member("d/", typeflag="5", mode=0o755, mtime=T1), member("e", data="y", mtime=T2),
                 member("d/f", data="x", mtime=T2))
        for opts, where in (((), "prompt"), (("--delay-directory-restore",), "delayed")):
            with self.subTest(opts=opts):
                r = self.extract(*parts, args=opts, where=where)
                self.assertRun(r, 0, err="")
                self.assertEqual(os.stat(self.path(where, "d")).st_mtime, T1)
                self.assertEqual(os.stat(self.path(where, "d/f")).st_mtime, T2)

    def test_to_stdout_extracts_only_file_data(self):
        r = self.extract(member("d/", typeflag="5"), member("d/f", data="one\n"),
                         member("l", typeflag="2", linkname="d/f"), member("c", data="two\n", typeflag="7"),
                         args=("-O",))
        self.assertRun(r, 0, out="one\ntwo\n", err="")
        self.assertEqual(os.listdir(self.out()), [])

        r = self.extract(member("f", data="one\n"), args=("-Ov",))
        self.assertRun(r, 0, out="one\n", err="f\n")

        # Nothing on disk is removed for data that goes to standard output.
        with open(self.out("f"), "w") as fh:
            fh.write("old")
        r = self.extract(member("f", data="one\n"), args=("-O", "--unlink-first"))
        self.assertRun(r, 0, out="one\n", err="")
        self.assertEqual(self.read("f"), b"old")

    def test_target_directory_and_strip_components(self):
        os.makedirs(self.path("target"))
        r = self.extract(member("top/sub/f", data="x"), member("top/g", data="y"), member("top", typeflag="5"),
                         args=("-C", self.path("target"), "--strip-components=1"))
        self.assertRun(r, 0, err="")
        self.assertEqual(sorted(os.listdir(self.path("target"))), ["g", "sub"])
        with open(self.path("target/sub/f")) as fh:
            self.assertEqual(fh.read(), "x")
        self.assertEqual(os.listdir(self.out()), [])

    def test_extracting_twice_replaces_every_kind(self):
        parts = (member("d/", typeflag="5", mode=0o755, mtime=T1), member("d/f", data="x", mtime=T2),
                 member("d/s", typeflag="2", linkname="f"), member("d/a", typeflag="2", linkname="/abs"),
                 member("d/h", typeflag="1", linkname="d/f"), member("d/p", typeflag="6"))
        for _ in range(2):
            r = self.extract(*parts)
            self.assertRun(r, 0, err="")
        self.assertEqual(sorted(os.listdir(self.out("d"))), ["a", "f", "h", "p", "s"])
        self.assertEqual((os.readlink(self.out("d/s")), os.readlink(self.out("d/a"))), ("f", "/abs"))
        self.assertEqual(os.stat(self.out("d/h")).st_ino, os.stat(self.out("d/f")).st_ino)
        self.assertEqual(os.stat(self.out("d")).st_mtime, T1)

    def test_time_stamp_warnings(self):
        r = self.extract(member("old", data="x", mtime=0), member("new", data="y", mtime=4102444800))
        self.assertEqual(r.status, 0, r)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[0], "%s: old: implausibly old time stamp 1970-01-01 00:00:00" % PELK)
        self.assertRegex(lines[1], r"^%s: new: time stamp 2100-01-01 00:00:00 is \d+(\.\d+)? s in the future$"
                         % PELK)
        self.assertEqual(len(lines), 2, r)
        r = self.extract(member("old", data="x", mtime=0), args=("--warning=no-timestamp",), where="quiet")
        self.assertRun(r, 0, err="")

    def test_interactive_confirmation(self):
        r = self.extract(member("a", data="1"), member("b", data="2"), args=("-w",), stdin="y\nn\n")
        self.assertRun(r, 0, out="extract a?extract b?", err="")
        self.assertEqual(os.listdir(self.out()), ["a"])


class NewFileModes(ExtractCase):
    """The mode and owner a regular file ends with, whether it is made with
    its mode at once or given it afterwards: as root and as an ordinary
    user, with and without set-id bits, -p, --no-same-owner, two umasks, an
    owner that the file already has or not, and over an existing file."""

    def test_table(self):
        user = 0 if is_root() else os.geteuid()
        as_users = [False, True] if is_root() else [False]
        modes = [0o644, 0o751, 0o4755, 0o2750, 0o6711, 0o1644, 0o400]
        for as_user in as_users:
            me = 65534 if as_user else user
            root = is_root() and not as_user
            for args in [(), ("-p",), ("--no-same-owner",), ("-p", "--no-same-owner")]:
                for mask in (0o022, 0o077):
                    for over in (False, True):
                        parts, want = [], {}
                        for mode in modes:
                            for owner in (me, 4321):
                                name = "f%o-%d" % (mode, owner)
                                parts.append(member(name, data="x", mode=mode, uid=owner, gid=owner,
                                                    uname="", gname=""))
                                same = root or "-p" in args
                                m = mode & 0o7777 if same else mode & 0o777 & ~mask
                                o = owner if root and "--no-same-owner" not in args else me
                                want[name] = (m, o, o)
                        where = "%s-%s-%o-%s" % (as_user, "".join(args), mask, over)
                        os.makedirs(self.path(where))
                        if over:
                            for name in want:
                                self.write(where + "/" + name, "old")
                        old = os.umask(mask)
                        try:
                            r = self.extract(*parts, args=args, where=where, as_user=as_user)
                        finally:
                            os.umask(old)
                        with self.subTest(as_user=as_user, args=args, umask=oct(mask), over=over):
                            self.assertRun(r, 0, err="")
                            got = {}
                            for name in want:
                                st = os.lstat(self.path(where, name))
                                got[name] = (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
                            self.assertEqual(got, want)
                            self.assertEqual(sorted(os.listdir(self.path(where))), sorted(want))

    @unittest.skipUnless(is_root(), "needs root")
    def test_group_of_a_set_group_id_directory(self):
        # New files take the directory's group; the member's group wins.
        os.makedirs(self.path("g"))
        os.chown(self.path("g"), 0, 4321)
        os.chmod(self.path("g"), 0o2775)
        groups = {"a": 0, "b": 4321, "c": 77}
        r = self.extract(*(member(n, data="x", gid=g, uname="", gname="") for n, g in groups.items()), where="g")
        self.assertRun(r, 0, err="")
        self.assertEqual({n: os.lstat(self.path("g", n)).st_gid for n in groups}, groups)


class OverwritePolicies(ExtractCase):
    def existing(self, kind, where="out"):
        path = self.path(where, "f")
        os.makedirs(self.path(where), exist_ok=True)
        if kind == "file":
            with open(path, "w") as fh:
                fh.write("old")
        elif kind == "symlink":
            os.symlink("victim", path)
            with open(self.path(where, "victim"), "w") as fh:
                fh.write("victim")
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "dir":
            os.mkdir(path)
        elif kind == "fulldir":
            os.makedirs(os.path.join(path, "sub"))
        os.utime(path, (T2, T2), follow_symlinks=False)
        return path

    def kind_of(self, path):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            return "symlink"
        if stat.S_ISFIFO(st.st_mode):
            return "fifo"
        if stat.S_ISDIR(st.st_mode):
            return "dir"
        with open(path) as fh:
            return "file:" + fh.read()

    def test_regular_member_over_each_kind(self):
        fexists = diag("f: Cannot open: File exists", FAIL)
        newer = diag("Current `f' is newer or same age")
        # (existing, options, member time, status, stderr, what stands at f)
        cases = [
            ("file", [], T1, 0, "", "file:new"),
            ("symlink", [], T1, 0, "", "file:new"),
            ("fifo", [], T1, 0, "", "file:new"),
            ("dir", [], T1, 0, "", "file:new"),
            ("fulldir", [], T1, 2, fexists, "dir"),
            ("file", ["--overwrite"], T1, 0, "", "file:new"),
            ("symlink", ["--overwrite"], T1, 0, "", "file:new"),
            ("fifo", ["--overwrite"], T1, 0, "", "file:new"),
            ("file", ["-U"], T1, 0, "", "file:new"),
            ("fulldir", ["-U"], T1, 2, diag("f: Cannot unlink: Directory not empty", FAIL), "dir"),
            ("fulldir", ["--recursive-unlink"], T1, 0, "", "file:new"),
            ("file", ["-k"], T1, 0, "", "file:old"),
            ("symlink", ["-k"], T1, 0, "", "symlink"),
            ("fifo", ["-k"], T1, 0, "", "fifo"),
            ("file", ["--keep-newer-files"], T1, 0, newer, "file:old"),
            ("file", ["--keep-newer-files"], T2, 0, newer, "file:old"),
            ("file", ["--keep-newer-files"], T2 + 1, 0, "", "file:new"),
            ("file", ["--no-overwrite-dir"], T1, 0, "", "file:new"),
        ]
        for n, (kind, opts, mtime, status, err, result) in enumerate(cases):
            with self.subTest(kind=kind, opts=opts, mtime=mtime):
                where = "c%d" % n
                self.existing(kind, where)
                r = self.extract(member("f", data="new", mtime=mtime), args=opts, where=where)
                self.assertRun(r, status, err=err)
                self.assertEqual(self.kind_of(self.path(where, "f")), result)
                if kind == "symlink":
                    # The file it pointed to is never written through.
                    with open(self.path(where, "victim")) as fh:
                        self.assertEqual(fh.read(), "victim")

    def test_overwrite_truncates_in_place(self):
        path = self.existing("file")
        ino = os.stat(path).st_ino
        r = self.extract(member("f", data="n"), args=("--overwrite",))
        self.assertRun(r, 0, err="")
        self.assertEqual((os.stat(path).st_ino, self.read("f")), (ino, b"n"))

    def test_keep_newer_compares_whole_seconds_outside_pax(self):
        path = self.existing("file")
        os.utime(path, ns=(T2 * 10**9 + 500000000, T2 * 10**9 + 500000000))
        r = self.extract(member("f", data="new", mtime=T2), args=("--keep-newer-files",))
        self.assertRun(r, 0, err=diag("Current `f' is newer or same age"))

        # A pax member carries nanoseconds, and they count.
        newer = diag("Current `f' is newer or same age")
        for disk_ns, err, data in ((300000000, "", b"new"), (700000000, newer, b"old")):
            with self.subTest(disk_ns=disk_ns):
                where = "pax%d" % disk_ns
                path = self.existing("file", where)
                os.utime(path, ns=(T2 * 10**9 + disk_ns, T2 * 10**9 + disk_ns))
                part = pax_header([("mtime", "%d.5" % T2)]) + member("f", data="new", mtime=T2, fmt="posix")
                r = self.extract(part, args=("--keep-newer-files",), where=where)
                self.assertRun(r, 0, err=err)
                self.assertEqual(self.read_in(where, "f"), data)

    def test_directory_member_over_existing_directory(self):
        # (options, existing directory full?, status, mode afterwards)
        cases = [
            ([], True, 0o751),
            (["-k"], True, 0o700),
            (["--no-overwrite-dir"], True, 0o700),
            (["--no-overwrite-dir"], False, 0o751),
            (["--keep-newer-files"], True, 0o700),
        ]
        for n, (opts, full, mode) in enumerate(cases):
            with self.subTest(opts=opts, full=full):
                where = "c%d" % n
                d = self.path(where, "d")
                os.makedirs(d)
                if full:
                    with open(os.path.join(d, "keep"), "w") as fh:
                        fh.write("k")
                os.chmod(d, 0o700)
                r = self.extract(member("d/", typeflag="5", mode=0o751, mtime=T1), member("d/f", data="x"),
                                 args=opts, where=where)
                self.assertRun(r, 0, err="")
                self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), mode)
                with open(os.path.join(d, "f")) as fh:
                    self.assertEqual(fh.read(), "x")
                self.assertEqual(os.path.exists(os.path.join(d, "keep")), full)

    def test_backup_keeps_the_old_file(self):
        self.existing("file")
        r = self.extract(member("f", data="new"), args=("--backup", "-v"))
        self.assertRun(r, 0, out="f\nRenaming `f' to `f~'\n", err="")
        self.assertEqual((self.read("f"), self.read("f~")), (b"new", b"old"))


class HostileArchives(ExtractCase):
    def assertOutsideUntouched(self):
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pelk", "out"])

    def test_symlink_planted_then_written_through(self):
        outside = self.path("elsewhere")
        # The last case first makes a the directory that the link replaces,
        # whose status waits for the end and must not touch the placeholder.
        dir_a = member("a/", typeflag="5", mtime=T1)
        for target, first, opts in ((outside, b"", ()), ("../elsewhere", b"", ()),
                                    ("sub/../../elsewhere", b"", ()),
                                    (outside, dir_a, ("--delay-directory-restore",))):
            with self.subTest(target=target, first=bool(first)):
                r = self.extract(first + member("a", typeflag="2", linkname=target),
                                 member("a/file", data="evil"), args=opts)
                self.assertRun(r, 2, err=diag("a/file: Cannot open: Not a directory", FAIL))
                self.assertOutsideUntouched()
                # The link itself appears once nothing can go through it.
                self.assertEqual(os.readlink(self.out("a")), target)
                os.unlink(self.out("a"))

    def test_dot_dot_and_absolute_names_stay_inside(self):
        r = self.extract(member("../up", data="1"), member("/abs", data="2"),
                         member("x/../../y", data="3"), member("h", typeflag="1", linkname="../up"),
                         member("g", typeflag="1", linkname="/abs"))
        self.assertRun(r, 0, err=diag("Removing leading `../' from member names",
                                      "Removing leading `/' from member names",
                                      "Removing leading `x/../../' from member names",
                                      "Removing leading `../' from hard link targets",
                                      "Removing leading `/' from hard link targets"))
        self.assertOutsideUntouched()
        self.assertEqual(sorted(os.listdir(self.out())), ["abs", "g", "h", "up", "y"])
        self.assertEqual(os.stat(self.out("h")).st_ino, os.stat(self.out("up")).st_ino)
        self.assertEqual(os.stat(self.out("g")).st_ino, os.stat(self.out("abs")).st_ino)

    def test_placeholder_links_are_made_at_the_end(self):
        r = self.extract(member("d/", typeflag="5", mode=0o755, mtime=T1),
                         member("d/s", typeflag="2", linkname="/nonexistent/target"),
                         member("d/h", typeflag="1", linkname="d/s"),
                         member("d/f", data="x"))
        self.assertRun(r, 0, err="")
        for name in ("d/s", "d/h"):
            self.assertEqual(os.readlink(self.out(name)), "/nonexistent/target")
        # The directory's time waited for the links made in it.
        self.assertEqual(os.stat(self.out("d")).st_mtime, T1)

    def test_directory_replaced_by_a_symlink_keeps_status_outside(self):
        outside = self.path("elsewhere")
        os.mkdir(outside)
        os.chmod(outside, 0o700)
        r = self.extract(member("d/", typeflag="5", mode=0o777, mtime=T1),
                         member("d/s", typeflag="2", linkname="/nonexistent"),
                         member("d", typeflag="2", linkname=outside),
                         args=("--recursive-unlink",))
        self.assertRun(r, 2, err=diag("d: Directory renamed before its status could be extracted", FAIL))
        self.assertEqual(os.readlink(self.out("d")), outside)
        st = os.stat(outside)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        self.assertNotEqual(st.st_mtime, T1)


    def test_directory_replaced_by_a_later_member(self):
        # The directory's status is not put on what took its place.
        r = self.extract(member("d/", typeflag="5", mode=0o700, mtime=T1),
                         member("d", data="file", mode=0o604, mtime=T2),
                         member("e/", typeflag="5", mode=0o700, mtime=T1),
                         member("e", typeflag="2", linkname="/abs"),
                         args=("--recursive-unlink",))
        self.assertRun(r, 0, err="")
        st = os.stat(self.out("d"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o604, T2))
        self.assertEqual(os.readlink(self.out("e")), "/abs")


class BadInput(ExtractCase):
    def test_truncated_data_leaves_the_old_file(self):
        # A member cut short is not put at its name: the file there stays.
        os.makedirs(self.out())
        with open(self.out("f"), "w") as f:
            f.write("old")
        r = self.extract(header("f", size=3000), b"x" * 1024, pad=False)
        self.assertRun(r, 2, err=diag("Unexpected EOF in archive", FAIL))
        self.assertEqual(self.read("f"), b"old")
        self.assertEqual(os.listdir(self.out()), ["f"])

    def test_fatal_error_still_sets_directory_status(self):
        # The archive ends inside the data of the last member, which is fatal
        # when that data is skipped.
        r = self.extract(header("d/", typeflag="5", mode=0o700, mtime=T1),
                         header("d/s", typeflag="2", linkname="/abs", size=5000), b"z" * 512, pad=False)
        self.assertRun(r, 2, err=diag("Unexpected EOF in archive", "Error is not recoverable: exiting now"))
        self.assertEqual(os.stat(self.out("d")).st_mtime, T1)
        self.assertEqual(os.readlink(self.out("d/s")), "/abs")

    def test_members_that_cannot_be_extracted(self):
        cases = [
            (member("m", data="x", typeflag="M"), "m: Cannot extract -- file is continued from another volume"),
        ]
        for part, message in cases:
            with self.subTest(message=message):
                r = self.extract(part, member("after", data="ok"))
                self.assertRun(r, 2, err=diag(message, FAIL))
                self.assertEqual(self.read("after"), b"ok")
                os.unlink(self.out("after"))

    def test_to_command_writes_nothing_to_disk(self):
        r = self.extract(member("f", data="x"), args=("--to-command=cat",))
        self.assertRun(r, 0, out="x", err="")
        self.assertEqual(os.listdir(self.out()), [])

    def test_long_name_member_and_hard_link_failure(self):
        r = self.extract(long_name_record("a/" + "n" * 150), member("ignored", data="long"),
                         member("h", typeflag="1", linkname="missing"))
        self.assertRun(r, 2, err=diag("h: Cannot hard link to `missing': No such file or directory", FAIL))
        self.assertEqual(self.read("a", "n" * 150), b"long")


if __name__ == "__main__":
    unittest.main()
