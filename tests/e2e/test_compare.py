"""Compare (-d) of an archive with the file system, and --verify after
writing."""

import os
import stat
import unittest

from pelktest import PelkTestCase, archive, diag, eot, is_root, member

T1 = 1000000000
T2 = 1100000000
FAIL = "Exiting with failure status due to previous errors"


class CompareCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"d": {"f": "hello world\n", "g": "other\n", "p": ("fifo",),
                         "l": ("symlink", "f"), "sub": {}}})
        os.link(self.path("d", "f"), self.path("d", "h"))
        os.chmod(self.path("d", "f"), 0o644)
        os.chmod(self.path("d", "sub"), 0o755)
        for name in ("f", "g", "sub"):
            os.utime(self.path("d", name), (T1, T1))
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d/f", "d/h", "d/g", "d/p", "d/l", "d/sub"))

    def diff(self, *args):
        return self.run_pelk("-df", "a.pelk", *args)

    def rewrite(self, name, data):
        """Replaces a file's contents and keeps its old modification time."""
        path = self.path("d", name)
        st = os.stat(path)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    def test_unchanged_tree(self):
        self.assertRun(self.diff(), 0, out="", err="")
        self.assertRun(self.run_pelk("-dvf", "a.pelk"), 0,
                       out="d/f\nd/h\nd/g\nd/p\nd/l\nd/sub/\n", err="")

    def test_single_differences(self):
        def replace_by_dir(name):
            os.unlink(self.path("d", name))
            os.mkdir(self.path("d", name))

        def relink(target):
            os.unlink(self.path("d", "l"))
            os.symlink(target, self.path("d", "l"))

        def break_link():
            os.unlink(self.path("d", "h"))
            with open(self.path("d", "h"), "wb") as f:
                f.write(b"hello world\n")
            os.utime(self.path("d", "h"), (T1, T1))

        cases = [
            ("last byte", lambda: self.rewrite("g", b"otheR\n"), "d/g: Contents differ\n"),
            ("shorter", lambda: self.rewrite("g", b"oth\n"), "d/g: Size differs\n"),
            ("longer", lambda: self.rewrite("g", b"other and more\n"), "d/g: Size differs\n"),
            ("mode", lambda: os.chmod(self.path("d", "g"), 0o600), "d/g: Mode differs\n"),
            ("mtime", lambda: os.utime(self.path("d", "g"), (T2, T2)), "d/g: Mod time differs\n"),
            ("file to dir", lambda: replace_by_dir("g"), "d/g: File type differs\n"),
            ("dir mode", lambda: os.chmod(self.path("d", "sub"), 0o700), "d/sub: Mode differs\n"),
            ("dir to file", lambda: (os.rmdir(self.path("d", "sub")), self.write("d/sub", "x")),
             "d/sub: File type differs\n"),
            ("fifo to file", lambda: (os.unlink(self.path("d", "p")), self.write("d/p", "")),
             "d/p: File type differs\n"),
            ("symlink longer", lambda: relink("ff"), "d/l: Symlink differs\n"),
            ("symlink other", lambda: relink("g"), "d/l: Symlink differs\n"),
            ("hard link broken", break_link, "d/h: Not linked to `d/f'\n"),
        ]
        for label, change, out in cases:
            with self.subTest(label):
                self.setUp()  # a fresh tree and archive for each change
                change()
                self.assertRun(self.diff(), 1, out=out, err="")

    def test_all_metadata_differs_then_contents(self):
        self.rewrite("g", b"OTHER\n")
        os.chmod(self.path("d", "g"), 0o640)
        os.utime(self.path("d", "g"), (T2, T2))
        expected = ["d/g: Mode differs"]
        if is_root():
            os.chown(self.path("d", "g"), 1234, 5678)
            expected += ["d/g: Uid differs", "d/g: Gid differs"]
        expected += ["d/g: Mod time differs", "d/g: Contents differ"]
        self.assertRun(self.diff(), 1, out="".join(x + "\n" for x in expected), err="")

    def test_nanoseconds_count_only_in_pax_archives(self):
        # The format is that of the archive read, not of the (absent) -H.
        os.utime(self.path("d", "g"), ns=(T1 * 10**9 + 500000000,) * 2)
        self.assertRun(self.run_pelk("-cf", "p.pelk", "--format=posix", "d/g"))
        self.assertRun(self.run_pelk("-cf", "u.pelk", "--format=ustar", "d/g"))
        os.utime(self.path("d", "g"), ns=(T1 * 10**9 + 700000000,) * 2)
        self.assertRun(self.run_pelk("-df", "p.pelk"), 1, out="d/g: Mod time differs\n", err="")
        self.assertRun(self.run_pelk("-df", "u.pelk"), 0, out="", err="")

    def test_removed_file_is_a_difference_not_an_error(self):
        os.unlink(self.path("d", "g"))
        os.unlink(self.path("d", "l"))
        self.assertRun(self.diff(), 1, out="",
                       err=diag("d/g: Warning: Cannot stat: No such file or directory",
                                "d/l: Warning: Cannot readlink: No such file or directory"))

    def test_unreadable_file_is_an_error(self):
        os.chmod(self.path("d", "g"), 0)
        result = self.run_pelk("-df", "a.pelk", "d/g", as_user=True)
        self.assertRun(result, 2, out="d/g: Mode differs\n",
                       err=diag("d/g: Cannot open: Permission denied", FAIL))

    @unittest.skipUnless(is_root(), "device nodes need root")
    def test_devices(self):
        dev = self.path("d", "c")
        os.mknod(dev, stat.S_IFCHR | 0o640, os.makedev(1, 3))
        self.assertRun(self.run_pelk("-cf", "c.pelk", "d/c"))
        for label, rdev, mode, out in [
                ("same", os.makedev(1, 3), 0o640, ""),
                ("number", os.makedev(1, 5), 0o600, "d/c: Device number differs\n"),
                ("mode", os.makedev(1, 3), 0o600, "d/c: Mode differs\n")]:
            with self.subTest(label):
                os.unlink(dev)
                os.mknod(dev, stat.S_IFCHR | mode, rdev)
                os.chmod(dev, mode)
                self.assertRun(self.run_pelk("-df", "c.pelk"), 1 if out else 0, out=out, err="")

    def test_names_stripped_to_nothing_are_passed_over(self):
        # d/ strips to nothing and d/f to f, which the tree below d has.
        self.assertRun(self.run_pelk("-cf", "b.pelk", "--no-recursion", "d", "d/g"))
        self.assertRun(self.run_pelk("-d", "--strip-components=1", "-f", "../b.pelk", cwd=self.path("d")),
                       0, out="", err="")

    def test_only_named_members(self):
        self.rewrite("g", b"otheR\n")
        self.assertRun(self.diff("d/f"), 0, out="", err="")
        self.assertRun(self.diff("d/g"), 1, out="d/g: Contents differ\n", err="")


class CompareCraftedCase(PelkTestCase):
    def diff(self, *parts, pad=True):
        data = archive(*parts, eot(), pad=pad) if pad else b"".join(parts)
        self.write("a.pelk", data)
        return self.run_pelk("-df", "a.pelk")

    def file(self, name, data):
        path = self.write(name, data)
        os.chmod(path, 0o644)
        os.utime(path, (T1, T1))
        st = os.stat(path)
        return dict(mode=0o644, mtime=T1, uid=st.st_uid, gid=st.st_gid)

    def test_unknown_type_is_diffed_as_file_and_data_consumed(self):
        kw = self.file("a", "first\n")
        self.file("b", "second\n")
        result = self.diff(member("a", "firsT\n", typeflag="Z", **kw), member("b", "second\n", **kw))
        self.assertRun(result, 2, out="a: Contents differ\n",
                       err=diag("a: Unknown file type `Z', diffed as normal file", FAIL))

    def test_contents_differ_once_across_records(self):
        # The difference is in the first record; the rest of the data spans
        # further records and must be consumed silently.
        data = b"x" * 30000
        kw = self.file("big", data)
        after = self.file("after", "tail\n")
        stored = b"y" + data[1:]
        result = self.diff(member("big", stored, **kw), member("after", "tail\n", **after))
        self.assertRun(result, 1, out="big: Contents differ\n", err="")

    def test_archive_ending_inside_data(self):
        kw = self.file("a", "z" * 2000)
        data = member("a", "z" * 2000, **kw)[:1024]
        result = self.diff(data, pad=False)
        self.assertRun(result, 2, out="", err=diag("Unexpected EOF in archive", FAIL))


class VerifyCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"d": {"f": "hello\n", "l": ("symlink", "f")}})
        os.utime(self.path("d", "f"), (T1, T1))

    def test_good_archive_verifies(self):
        self.assertRun(self.run_pelk("-cWf", "a.pelk", "d"), 0, out="", err="")
        self.assertRun(self.run_pelk("-cvWf", "a.pelk", "d"), 0,
                       out="d/\nd/f\nd/l\nVerify d/\nVerify d/f\nVerify d/l\n", err="")
        self.assertRun(self.run_pelk("-tf", "a.pelk"), 0, out="d/\nd/f\nd/l\n")

    def test_verify_truncates_an_older_longer_archive(self):
        self.write("a.pelk", b"\x01" * 100000)
        self.assertRun(self.run_pelk("-cWf", "a.pelk", "d/f"), 0, out="", err="")
        self.assertEqual(os.path.getsize(self.path("a.pelk")), 10240)

    def test_file_changed_after_writing(self):
        # The first checkpoint comes when the only record is written, after
        # the file's data went into it.
        action = "exec=test $PELK_CHECKPOINT = 1 && echo HELLO > d/f && touch -d @%d d/f" % T1
        result = self.run_pelk("-cWf", "a.pelk", "--checkpoint=1", "--checkpoint-action=" + action, "d")
        self.assertRun(result, 1, out="d/f: Contents differ\n", err="")

    def test_archive_corrupted_before_reading_back(self):
        # The second checkpoint comes when verification reads the record
        # back (from the new archive, still under its temporary name);
        # break the first header's checksum just before.
        action = ("exec=test $PELK_CHECKPOINT = 2 && for f in .pelk-*; do printf X | "
                  "dd of=$f bs=1 seek=148 conv=notrunc 2>/dev/null; done")
        result = self.run_pelk("-cWvf", "a.pelk", "--checkpoint=1", "--checkpoint-action=" + action,
                               "d/f", "d/l")
        self.assertRun(result, 2, out="d/f\nd/l\nVerify d/l\n",
                       err=diag("VERIFY FAILURE: 2 invalid headers detected", FAIL))

    def test_leading_slash_warning(self):
        path = self.path("d", "f")
        result = self.run_pelk("-cWf", "a.pelk", path)
        self.assertEqual(result.stderr.splitlines()[:3], diag(
            "Removing leading `/' from member names",
            "Archive contains file names with leading prefixes removed.",
            "Verification may fail to locate original files.").splitlines())
        self.assertEqual(result.status, 1, result)

    def test_stdout_archive_is_refused(self):
        result = self.run_pelk("-cWf", "-", "d")
        self.assertRun(result, 2)
        self.assertIn("Cannot verify stdin/stdout archive", result.stderr)


if __name__ == "__main__":
    unittest.main()
