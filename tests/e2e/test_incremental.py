"""Incremental dumps: levels made with a snapshot file restored in order give
the live tree back; the snapshot's bytes; crafted snapshots of every format;
dumpdir listings and checks; and hostile dumpdirs that must not reach outside
the extraction target."""

import os
import shutil
import stat
import time
import unittest

from pelktest import PELK, PelkTestCase, archive, diag, eot, header, is_root, member, run

FATAL = "Error is not recoverable: exiting now"
FAILED = "Exiting with failure status due to previous errors"
USAGE = "Try `%s --help' or `%s --usage' for more information.\n" % (PELK, PELK)


def wait_for_next_second():
    """Files made before this return have change times in an earlier second
    than any run started after it (archives other than posix compare times
    in whole seconds)."""
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.01)


def snapshot_records(data):
    """Parses a format-2 snapshot: (version line, reference time, records),
    each record (nfs, mtime, dev, ino, name, [entries])."""
    line, rest = data.split(b"\n", 1)
    fields = rest.split(b"\0")
    pos = 0

    def take():
        nonlocal pos
        pos += 1
        return fields[pos - 1]

    ref = (int(take()), int(take()))
    records = []
    while pos < len(fields) - 1:
        nfs = take()
        mtime = (int(take()), int(take()))
        dev, ino, name = int(take()), int(take()), take().decode()
        entries = []
        while True:
            e = take()
            if not e:
                break
            entries.append(e.decode())
        terminator = take()
        assert terminator == b"", terminator
        records.append((nfs, mtime, dev, ino, name, entries))
    assert fields[pos:] == [b""], fields[pos:]
    return line, ref, records


class IncrementalCase(PelkTestCase):
    def snapshot_bytes(self, name="snap"):
        with open(self.path(name), "rb") as f:
            return f.read()

    def tree_state(self, root, seconds_only):
        """Everything a restore must give back, by relative name."""
        state = {}
        inodes = {}
        for base, dirs, files in os.walk(root):
            for name in sorted(dirs + files):
                full = os.path.join(base, name)
                rel = os.path.relpath(full, root)
                st = os.lstat(full)
                mtime = st.st_mtime_ns // 10**9 if seconds_only else st.st_mtime_ns
                entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)]
                if stat.S_ISLNK(st.st_mode):
                    entry.append(os.readlink(full))
                else:
                    entry.append(mtime)
                if stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as f:
                        entry.append(f.read())
                    if st.st_nlink > 1:
                        entry.append(inodes.setdefault(st.st_ino, rel))
                state[rel] = entry
        return state

    def assertSameTree(self, restored, live, seconds_only):
        self.assertEqual(self.tree_state(restored, seconds_only), self.tree_state(live, seconds_only))

    def dump(self, archive_name, *opts, status=0):
        r = self.run_pelk("-c", "-f", archive_name, *opts, "top")
        self.assertRun(r, status)
        return r

    def restore(self, archives, *opts, into="restored"):
        os.makedirs(self.path(into), exist_ok=True)
        for name in archives:
            r = self.run_pelk("-x", "-f", name, "-C", into, *opts)
            self.assertRun(r, 0, err="")
        return self.path(into, "top")


class Levels(IncrementalCase):
    """Level 0, 1 and 2 restored in order into an empty directory."""

    def make_level0_tree(self):
        self.tree({"top": {
            "keep.txt": "keep", "mod.txt": "old", "del.txt": "del", "ren.txt": "ren",
            "link": ("symlink", "keep.txt"), "h1": "hard",
            "dA": {"a.txt": "in A"}, "dB": {"b.txt": "in B"},
            "olddir": {"o.txt": "o", "inner": {"i.txt": "i"}},
            "gone": {"g.txt": "g"}, "becomesfile": {"x.txt": "x"},
            "sub": {"deep": {"d.txt": "d"}},
        }})
        os.link(self.path("top", "h1"), self.path("top", "h2"))
        os.chmod(self.path("top", "keep.txt"), 0o640)
        os.utime(self.path("top", "mod.txt"), (1500000000, 1500000000))

    def change_for_level1(self):
        t = lambda *p: self.path("top", *p)
        self.write("top/mod.txt", "new contents")
        os.remove(t("del.txt"))
        os.rename(t("ren.txt"), t("ren2.txt"))
        self.write("top/new.txt", "new")
        os.rename(t("dA"), t("tmpX"))
        os.rename(t("dB"), t("dA"))
        os.rename(t("tmpX"), t("dB"))
        os.rename(t("olddir"), t("newdir"))
        for p in (t("gone", "g.txt"),):
            os.remove(p)
        os.rmdir(t("gone"))
        os.remove(t("becomesfile", "x.txt"))
        os.rmdir(t("becomesfile"))
        self.write("top/becomesfile", "now a file")
        self.tree({"fresh": {"f.txt": "f"}}, under="top")

    def change_for_level2(self):
        self.write("top/sub/deep/d.txt", "changed at level 2")
        self.write("top/newdir/n2.txt", "n2")
        os.remove(self.path("top", "newdir", "o.txt"))
        os.chmod(self.path("top", "keep.txt"), 0o600)
        os.rename(self.path("top", "fresh"), self.path("top", "sub", "fresh"))

    def run_levels(self, fmt, *restore_opts):
        self.make_level0_tree()
        wait_for_next_second()
        fmt_opts = ["--format=" + fmt]
        self.dump("l0.pelk", "-g", "snap", *fmt_opts)
        self.change_for_level1()
        r = self.dump("l1.pelk", "-g", "snap", "--warning=rename-directory", *fmt_opts)
        # A new directory may get the inode of a removed one and count as
        # renamed from it too; the restore comes out the same.
        warnings = set(r.stderr.splitlines())
        self.assertLessEqual({
            "%s: top/dA: Directory has been renamed from `top/dB'" % PELK,
            "%s: top/dB: Directory has been renamed from `top/dA'" % PELK,
            "%s: top/newdir: Directory has been renamed from `top/olddir'" % PELK,
        }, warnings)
        for w in warnings:
            self.assertIn(": Directory has been renamed from ", w)
        self.change_for_level2()
        self.dump("l2.pelk", "-g", "snap", *fmt_opts)
        restored = self.restore(["l0.pelk", "l1.pelk", "l2.pelk"], "-g", "/dev/null", *restore_opts)
        self.assertSameTree(restored, self.path("top"), seconds_only=fmt != "posix")

    def test_restore_in_order_gives_the_live_tree(self):
        for fmt in ("kuv", "posix", "oldkuv"):
            with self.subTest(fmt=fmt):
                self.setUp()
                self.run_levels(fmt)

    def test_restore_with_incremental_option(self):
        self.run_levels("kuv", "-G")

    def test_old_incremental_with_newer(self):
        # Without a snapshot every directory is new: each level stores its
        # directories' entries whole, and the restore still removes what a
        # later level no longer lists.
        self.make_level0_tree()
        self.dump("l0.pelk", "-G")
        self.change_for_level1()
        self.dump("l1.pelk", "-G", "--newer=@1400000000")
        restored = self.restore(["l0.pelk", "l1.pelk"], "-G")
        self.assertSameTree(restored, self.path("top"), seconds_only=True)

    def test_unchanged_tree_stores_only_dumpdirs(self):
        self.tree({"top": {"a": "1", "b": "2", "d": {"c": "3"}}})
        wait_for_next_second()
        self.dump("l0.pelk", "-g", "snap")
        self.dump("l1.pelk", "-g", "snap")
        r = self.run_pelk("-tvvv", "-G", "-f", "l1.pelk")
        self.assertRun(r, 0, err="")
        names = [line.split()[-1] for line in r.stdout.splitlines() if line.startswith("d")]
        self.assertEqual(names, ["top/", "top/d/"])
        lines = [l for l in r.stdout.splitlines() if not l.startswith("d")]
        self.assertEqual(lines, ["N a", "N b", "D d", "", "N c", ""])

    def test_level_zero_truncates_the_snapshot(self):
        self.tree({"top": {"a": "1"}})
        wait_for_next_second()
        self.dump("l0.pelk", "-g", "snap")
        self.dump("again.pelk", "-g", "snap", "--level=0")
        r = self.run_pelk("-tf", "again.pelk")
        self.assertRun(r, 0, out="top/\ntop/a\n", err="")


class Scans(IncrementalCase):
    """What the scan of a directory decides, seen in the dumpdirs."""

    def dumpdirs(self, archive_name):
        r = self.run_pelk("-tvvv", "-G", "-f", archive_name)
        self.assertRun(r, 0, err="")
        out, current = {}, None
        for line in r.stdout.splitlines():
            if line.startswith("d"):
                current = line.split()[-1]
                out[current] = []
            elif line and current and not line.startswith("-"):
                out[current].append(line)
        return out

    def test_exclusion_tags_and_no_recursion(self):
        self.tree({"top": {"f": "1", "tagged": {"TAG": "", "y": "y"}, "d": {"g": "g"}}})
        cases = [
            # Contents: nothing of the directory, not even the tag.
            (["--exclude-tag=TAG"], {"top/": ["D d", "Y f", "D tagged"], "top/d/": ["Y g"], "top/tagged/": []}),
            # Under: the tag file alone.
            (["--exclude-tag-under=TAG"],
             {"top/": ["D d", "Y f", "D tagged"], "top/d/": ["Y g"], "top/tagged/": ["Y TAG", "N y"]}),
            # All: the directory itself is left out.
            (["--exclude-tag-all=TAG"], {"top/": ["D d", "Y f", "N tagged"], "top/d/": ["Y g"]}),
            (["--no-recursion"], {"top/": ["N d", "Y f", "N tagged"]}),
        ]
        for opts, want in cases:
            with self.subTest(opts=opts):
                if os.path.exists(self.path("snap")):
                    os.remove(self.path("snap"))
                self.dump("a.pelk", "-g", "snap", *opts)
                self.assertEqual(self.dumpdirs("a.pelk"), want)

    def test_one_file_system_stops_at_mount_points(self):
        if not is_root() or not shutil.which("unshare"):
            self.skipTest("needs the super-user and unshare to mount a file system")
        self.tree({"top": {"f": "1", "mnt": {}}})
        script = ('mount -t tmpfs -o size=1m none top/mnt || exit 99; echo x > top/mnt/x; mkdir top/mnt/d;'
                  ' exec "$0" "$@"')
        r = run(["-m", "sh", "-c", script, PELK, "-c", "-f", "a.pelk", "-g", "snap", "--one-file-system", "top"],
                program="unshare", cwd=self.dir)
        if r.status == 99:
            self.skipTest("cannot mount a file system here")
        self.assertRun(r, 0, err="")
        self.assertEqual(self.dumpdirs("a.pelk"), {"top/": ["Y f", "D mnt"], "top/mnt/": []})

    def test_file_changed_after_the_scan_is_stored_as_it_is_now(self):
        # The first record written (one block a record) comes after the scan
        # of every directory and before z's turn: z changes there, once, and
        # is stored as it is then, with no word of a change while it was
        # read (an empty z is one the dump does not open).
        cases = [("old", "printf 'grown since the scan' >> %s", "oldgrown since the scan"),
                 ("", "printf 'filled' > %s", "filled")]
        for before, change, after in cases:
            with self.subTest(before=before):
                shutil.rmtree(self.path("top"), ignore_errors=True)
                shutil.rmtree(self.path("restored"), ignore_errors=True)
                for leftover in ("snap", "done"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.tree({"top": {"a": "a" * 600, "z": before}})
                r = self.dump("a.pelk", "-g", "snap", "-b", "1", "--checkpoint=1",
                              self.once(change % self.path("top", "z")))
                self.assertNotIn("changed as we read it", r.stderr)
                x = self.restore(["a.pelk"], "-g", "/dev/null")
                with open(os.path.join(x, "z")) as f:
                    self.assertEqual(f.read(), after)

    def once(self, command):
        """A checkpoint action that runs command at the first record only."""
        mark = self.path("done")
        return "--checkpoint-action=exec=[ -e %s ] || { %s; : > %s; }" % (mark, command, mark)

    def test_directory_swapped_for_a_link_after_the_scan_is_not_followed(self):
        # Between the scan and the dump top/b becomes a link to a directory
        # outside the tree: what lies there must not enter the archive.
        self.tree({"top": {"a": "a" * 600, "b": {"g": "inside"}}, "outside": {"g": "SECRET"}})
        swap = "mv %s %s && ln -s ../outside %s" % (self.path("top", "b"), self.path("b.old"), self.path("top", "b"))
        r = self.run_pelk("-c", "-f", "a.pelk", "-g", "snap", "-b", "1", "--checkpoint=1", self.once(swap), "top")
        self.assertGreaterEqual(r.status, 0, r)
        self.assertTrue(os.path.islink(self.path("top", "b")))
        with open(self.path("a.pelk"), "rb") as f:
            self.assertNotIn(b"SECRET", f.read())

    def test_each_stored_file_has_its_own_status(self):
        # The dump takes each file's status from the scan: stored files lie
        # among excluded names, links, a FIFO, subdirectories and a tagged
        # directory, so one status taken for another shows in a size or a mode.
        self.tree({"top": {
            "a.o": "x", "b": "1", "c": {"c1": "c" * 700}, "d": ("symlink", "e"), "e": "333", "f": ("link", "e"),
            "g.o": "xx", "h": ("fifo",), "i": "55555", "t": {"TAG": "tag", "t1": "t" * 20}, "u": "7" * 1100,
        }})
        for name, mode in (("b", 0o600), ("e", 0o644), ("i", 0o640), ("u", 0o604)):
            os.chmod(self.path("top", name), mode)
        opts = ["--exclude=*.o", "--exclude-tag-under=TAG"]

        def stored(archive_name):
            r = self.run_pelk("-tv", "-f", archive_name)
            self.assertRun(r, 0, err="")
            got, want = {}, {}
            for line in r.stdout.splitlines():
                fields = line.split()
                if line.startswith("-"):
                    got[fields[5]] = (fields[0], int(fields[2]))
                    st = os.lstat(self.path(fields[5]))
                    want[fields[5]] = (stat.filemode(st.st_mode), st.st_size)
            self.assertEqual(got, want)
            return sorted(got)

        wait_for_next_second()
        self.dump("l0.pelk", "-g", "snap", *opts)
        self.assertEqual(stored("l0.pelk"), ["top/b", "top/c/c1", "top/e", "top/i", "top/t/TAG", "top/u"])
        wait_for_next_second()
        self.write("top/b", "changed")
        self.write("top/i", "i")
        self.write("top/c/c2", "new")
        self.dump("l1.pelk", "-g", "snap", *opts)
        self.assertEqual(stored("l1.pelk"), ["top/b", "top/c/c2", "top/i"])
        restored = self.restore(["l0.pelk", "l1.pelk"], "-g", "/dev/null")
        # What the options left out leaves the live tree too, its times kept.
        t = os.stat(self.path("top", "t"))
        for name in ("a.o", "g.o", "t/t1"):
            os.remove(self.path("top", name))
        os.utime(self.path("top", "t"), ns=(t.st_atime_ns, t.st_mtime_ns))
        self.assertSameTree(restored, self.path("top"), seconds_only=True)

    def test_changed_inode_without_a_match_rescans_everything(self):
        self.tree({"top": {"a": "1", "b": "2"}})
        wait_for_next_second()
        self.dump("l0.pelk", "-g", "snap")
        # The snapshot now names another inode for the directory.
        data = self.snapshot_bytes()
        ino = b"\0%d\0top\0" % os.stat(self.path("top")).st_ino
        self.assertIn(ino, data)
        with open(self.path("snap"), "wb") as f:
            f.write(data.replace(ino, b"\0%d\0top\0" % (os.stat(self.path("top")).st_ino + 1000003)))
        r = self.dump("l1.pelk", "-g", "snap", "--warning=rename-directory")
        self.assertEqual(r.stderr, diag("top: Directory has been renamed"))
        self.assertEqual(self.dumpdirs("l1.pelk"), {"top/": ["Y a", "Y b"]})
        # Unchanged again, and the snapshot has the right inode now.
        r = self.dump("l2.pelk", "-g", "snap", "--warning=rename-directory")
        self.assertEqual(r.stderr, "")
        self.assertEqual(self.dumpdirs("l2.pelk"), {"top/": ["N a", "N b"]})

    def test_renamed_directory_keeps_unchanged_files_out(self):
        self.tree({"top": {"old": {"f": "f"}, "x": "x"}})
        wait_for_next_second()
        self.dump("l0.pelk", "-g", "snap")
        os.rename(self.path("top", "old"), self.path("top", "new"))
        self.dump("l1.pelk", "-g", "snap")
        self.assertEqual(self.dumpdirs("l1.pelk"),
                         {"top/": ["D new", "N x", "R top/old", "T top/new"], "top/new/": ["N f"]})
        # Directories that are gone leave the snapshot.
        names = [rec[4] for rec in snapshot_records(self.snapshot_bytes())[2]]
        self.assertEqual(names, ["top", "top/new"])

    def test_tag_added_later_stores_none_of_the_old_entries(self):
        self.tree({"top": {"d": {"y": "y"}}})
        wait_for_next_second()
        self.dump("l0.pelk", "-g", "snap")
        self.write("top/d/TAG", "")
        self.dump("l1.pelk", "-g", "snap", "--exclude-tag=TAG")
        self.assertEqual(self.dumpdirs("l1.pelk"), {"top/": ["D d"], "top/d/": ["N y"]})
        self.assertRun(self.run_pelk("-tf", "l1.pelk"), 0, out="top/\ntop/d/\n")

    def test_renames_go_with_the_first_directory_when_a_file_sorts_first(self):
        self.tree({"afile": "a", "top": {"old": {"f": "f"}}})
        self.run_pelk("-c", "-f", "l0.pelk", "-g", "snap", "afile", "top")
        os.rename(self.path("top", "old"), self.path("top", "new"))
        self.assertRun(self.run_pelk("-c", "-f", "l1.pelk", "-g", "snap", "afile", "top"), 0)
        self.assertEqual(self.dumpdirs("l1.pelk")["top/"], ["D new", "R top/old", "T top/new"])
        restored = self.restore(["l0.pelk", "l1.pelk"], "-g", "/dev/null")
        self.assertSameTree(restored, self.path("top"), seconds_only=True)

    def test_renames_replayed_when_their_directory_is_new(self):
        # The first directory of the dump holds the renames; at restore it
        # is not on the disk yet (a file stands there).
        self.tree({"a": "file", "b": {"old": {"f": "f"}}})
        wait_for_next_second()
        self.run_pelk("-c", "-f", "l0.pelk", "-g", "snap", "a", "b")
        os.remove(self.path("a"))
        self.tree({"a": {"g": "g"}})
        os.rename(self.path("b", "old"), self.path("b", "new"))
        self.assertRun(self.run_pelk("-c", "-f", "l1.pelk", "-g", "snap", "a", "b"), 0)
        self.assertEqual(self.dumpdirs("l1.pelk")["a/"], ["Y g", "R b/old", "T b/new"])
        os.makedirs(self.path("restored"))
        for name in ("l0.pelk", "l1.pelk"):
            self.assertRun(self.run_pelk("-x", "-f", name, "-g", "/dev/null", "-C", "restored"), 0, err="")
        for top in ("a", "b"):
            self.assertSameTree(self.path("restored", top), self.path(top), seconds_only=True)

    def test_verbose_reports_new_directories(self):
        self.tree({"top": {"d": {}}})
        r = self.run_pelk("-cv", "-f", "a.pelk", "-g", "snap", "top")
        self.assertRun(r, 0, out="top/\ntop/d/\n",
                       err=diag("top: Directory is new", "top/d: Directory is new"))
        r = self.run_pelk("-cv", "--warning=no-new-directory", "-f", "b.pelk", "-g", "new-snap", "top")
        self.assertRun(r, 0, err="")


class SnapshotBytes(IncrementalCase):
    def expected_records(self, letters):
        out = []
        for name, entries in (("top", letters), ("top/s", [])):
            st = os.stat(self.path(name))
            out.append((b"0", (st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9), st.st_dev, st.st_ino,
                        name, entries))
        return out

    def test_format_two_after_each_run(self):
        self.tree({"top": {"f": "x", "s": {}}})
        wait_for_next_second()
        for letters in (["Yf", "Ds"], ["Nf", "Ds"]):
            with self.subTest(letters=letters):
                before = time.time_ns()
                self.dump("a.pelk", "-g", "snap")
                after = time.time_ns()
                data = self.snapshot_bytes()
                line, ref, records = snapshot_records(data)
                self.assertEqual(line, b"KUV pelk-1.23-2")
                self.assertTrue(before // 10**9 <= ref[0] <= after // 10**9, (before, ref, after))
                self.assertTrue(0 <= ref[1] < 10**9)
                self.assertEqual(records, self.expected_records(letters))
                # The framing exactly: each record ends in two NULs.
                self.assertTrue(data.endswith(b"top/s\0\0\0"), data)


class SnapshotFiles(IncrementalCase):
    def test_devices_and_pipes_as_snapshots(self):
        self.tree({"top": {"f": "x"}})
        os.mkfifo(self.path("fifo"))
        cases = [("/dev/null", 0, ""), ("/dev/zero", 0, ""),
                 ("/dev/full", 2, diag("/dev/full: Cannot write: No space left on device", FAILED)),
                 ("fifo", 2, diag("fifo: Cannot seek: Illegal seek", FAILED))]
        for snap, status, err in cases:
            with self.subTest(snap=snap):
                # Read as empty: a full dump, whatever the device gives.
                r = self.run_pelk("-c", "-f", "a.pelk", "-g", snap, "top", timeout=60)
                self.assertRun(r, status, err=err)
                self.assertRun(self.run_pelk("-tf", "a.pelk"), 0, out="top/\ntop/f\n")

    def test_unopenable_snapshot_makes_a_full_dump(self):
        self.tree({"top": {"f": "x"}})
        r = self.run_pelk("-c", "-f", "a.pelk", "-g", "missing/snap", "top")
        self.assertRun(r, 2, err=diag("missing/snap: Cannot open: No such file or directory", FAILED))
        self.assertRun(self.run_pelk("-tf", "a.pelk"), 0, out="top/\ntop/f\n")


class CraftedSnapshots(IncrementalCase):
    V2 = b"KUV pelk-1.23-2\n"

    def run_with_snapshot(self, data):
        self.tree({"top": {"f": "x"}})
        with open(self.path("snap"), "wb") as f:
            f.write(data)
        return self.run_pelk("-c", "-f", "a.pelk", "-g", "snap", "top")

    def test_fatal_format_two_problems(self):
        rec = b"0\0" b"5\0" b"0\0" b"1\0" b"2\0" b"d\0"
        cases = [
            (self.V2, "snap: Unexpected EOF in snapshot file"),
            (self.V2 + b"1" * 21 + b"\0", "Field too long while reading snapshot file"),
            (self.V2 + b"12", "Unexpected EOF in snapshot file"),
            (self.V2 + b"12x\0", "Unexpected field value in snapshot file"),
            (self.V2 + b"5\0" b"1000000000\0", "Unexpected field value in snapshot file: Numerical result out of range"),
            (self.V2 + b"5\0" b"0\0" b"2\0", "Unexpected field value in snapshot file: Numerical result out of range"),
            (self.V2 + b"5\0" b"0\0" b"0\0" b"5\0" b"0\0" b"4294967296\0",
             "Unexpected field value in snapshot file: Numerical result out of range"),
            (self.V2 + b"5\0" b"0\0" b"0\0" b"5\0", "snap: Unexpected EOF in snapshot file"),
            (self.V2 + b"5\0" b"0\0" + rec + b"Ya\0" b"\0" b"x", "snap: Missing record terminator"),
            (self.V2 + b"5\0" b"0\0" + rec + b"Ya\0", "snap: Unexpected EOF in snapshot file"),
        ]
        for data, message in cases:
            with self.subTest(message=message, data=data):
                r = self.run_with_snapshot(data)
                self.assertRun(r, 2, err=diag(message, FATAL))

    def test_unreadable_first_lines_stop_with_status_one(self):
        cases = [(b"KUV pelk\n", "Bad incremental file format"),
                 (b"KUV pelk-1.23\n", "Bad incremental file format"),
                 (b"KUV pelk-1.23-3\n", "Unsupported incremental format version: 3")]
        for data, message in cases:
            with self.subTest(data=data):
                r = self.run_with_snapshot(data)
                self.assertRun(r, 1, err=diag(message))
                self.assertFalse(os.path.exists(self.path("a.pelk")) and os.path.getsize(self.path("a.pelk")))

    def test_old_formats_report_per_line_and_go_on(self):
        r = self.run_with_snapshot(b"KUV pelk-1.22-1\n12x\n1 2 3 4 a\\040b\nbad line\n")
        self.assertRun(r, 2, err=diag("snap:2: Invalid time stamp",
                                      "snap:4: Invalid modification time (seconds)",
                                      "snap:4: Invalid modification time (nanoseconds)",
                                      "snap:4: Invalid device number",
                                      "snap:4: Invalid inode number", FAILED))
        # The archive is still made, and the snapshot rewritten in format 2.
        self.assertEqual(self.snapshot_bytes()[:16], self.V2)
        r = self.run_pelk("-tf", "a.pelk")
        self.assertRun(r, 0, out="top/\ntop/f\n")

    def test_format_zero_reference_time_is_used(self):
        # A reference time after every file: nothing but the directory is
        # archived, since the snapshot knows the directory's entry.
        self.tree({"top": {"f": "x"}})
        st = os.stat(self.path("top"))
        data = b"4000000000"[:10]
        snapshot = b"2000000000\n%d %d top\n" % (st.st_dev, st.st_ino)
        with open(self.path("snap"), "wb") as f:
            f.write(snapshot)
        r = self.run_pelk("-c", "-f", "a.pelk", "-g", "snap", "top")
        self.assertRun(r, 0, err="")
        self.assertRun(self.run_pelk("-tf", "a.pelk"), 0, out="top/\ntop/f\n")
        del data


class Options(IncrementalCase):
    def test_directory_changes_with_a_snapshot(self):
        self.tree({"top": {"f": "x"}, "other": {}})
        cases = [(["-C", "top", ".", "-C", "..", "other"], "Only one -C option is allowed with --listed-incremental"),
                 (["top", "-C", "other", "."],
                  "Using -C option inside file list is not allowed with --listed-incremental")]
        for names, message in cases:
            with self.subTest(names=names):
                r = self.run_pelk("-c", "-f", "a.pelk", "-g", "snap", *names)
                self.assertRun(r, 2, err=diag(message) + USAGE)

    def test_one_leading_directory_change_is_taken(self):
        self.tree({"top": {"f": "x"}})
        r = self.run_pelk("-c", "-f", "a.pelk", "-g", "snap", "-C", "top", ".")
        self.assertRun(r, 0, err="")
        self.assertRun(self.run_pelk("-tf", "a.pelk"), 0, out="./\n./f\n")


class Listing(IncrementalCase):
    def test_verbose_listing_prints_dumpdirs(self):
        data = archive(member("top/", data=b"Ya\0Nb\0Dc\0Rold\0Tnew\0X.\0\0", typeflag="D", mode=0o755,
                              mtime=0, uname="u", gname="g"),
                       member("top/a", data="x", mtime=0, uname="u", gname="g"), eot())
        with open(self.path("a.pelk"), "wb") as f:
            f.write(data)
        r = self.run_pelk("-tvvv", "-G", "-f", "a.pelk")
        self.assertRun(r, 0, err="", out=(
            "drwxr-xr-x u/g              23 1970-01-01 00:00 top/\n"
            "Y a\nN b\nD c\nR old\nT new\nX .\n\n"
            "-rw-r--r-- u/g               1 1970-01-01 00:00 top/a\n"))

    def test_posix_dumpdir_in_extended_header(self):
        self.tree({"top": {"a": "1", "d": {}}})
        self.dump("a.pelk", "-g", "snap", "--format=posix")
        r = self.run_pelk("-tvvv", "-G", "-f", "a.pelk")
        self.assertRun(r, 0, err="")
        self.assertIn("Y a\nD d\n\n", r.stdout)
        with open(self.path("a.pelk"), "rb") as f:
            self.assertIn(b"KUV.dumpdir=Ya\0Dd\0\0\n", f.read())

    def test_block_numbers_of_written_dumpdirs(self):
        # A directory with a long name: its number is that of its long-name
        # record, as written and as listed.
        self.tree({"top": {"d" * 120: {"f": "x"}}})
        r = self.dump("a.pelk", "-vvR", "-g", "snap", "--warning=no-new-directory")
        listing = self.run_pelk("-tvRf", "a.pelk").stdout.splitlines(keepends=True)
        self.assertEqual([line.split(":")[0] for line in listing], ["block 0", "block 2", "block 6", "block 10"])
        self.assertRun(r, out="".join(listing[:-1]), err="")

    def test_unexpected_end_inside_dumpdir(self):
        data = header("top/", typeflag="D", size=2000, mode=0o755)
        with open(self.path("a.pelk"), "wb") as f:
            f.write(data + b"Ya\0" + b"\0" * 509)
        r = self.run_pelk("-tvvv", "-G", "-f", "a.pelk")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.stderr.endswith(diag("Unexpected EOF in archive")), r)


class Compare(IncrementalCase):
    def test_dumpdir_contents_compared_with_the_directory(self):
        self.tree({"top": {"a": "1", "d": {}}})
        self.dump("a.pelk", "-G")
        r = self.run_pelk("-d", "-G", "-f", "a.pelk")
        self.assertRun(r, 0, out="", err="")
        self.write("top/extra", "e")
        r = self.run_pelk("-d", "-G", "-f", "a.pelk")
        self.assertEqual(r.status, 1, r)
        self.assertIn("top: Contents differ\n", r.stdout)
        os.remove(self.path("top", "extra"))
        os.remove(self.path("top", "a"))
        r = self.run_pelk("-d", "-G", "-f", "a.pelk", "top/")
        self.assertIn("top: Contents differ\n", r.stdout)

    def test_compare_reads_the_snapshot_without_rewriting_it(self):
        self.tree({"top": {"a": "1"}})
        self.dump("a.pelk", "-g", "snap")
        before = self.snapshot_bytes()
        r = self.run_pelk("-d", "-g", "snap", "-f", "a.pelk")
        self.assertRun(r, 0, out="", err="")
        self.assertEqual(self.snapshot_bytes(), before)


class Purge(IncrementalCase):
    """What an incremental restore removes, and what it refuses to touch."""

    def setUp(self):
        super().setUp()
        # Files outside the extraction target that no archive may reach.
        self.tree({"outside": {"precious": "keep me", "sub": {"x": "x"}}, "target": {}})

    def extract(self, *members, opts=("-G",)):
        with open(self.path("a.pelk"), "wb") as f:
            f.write(archive(*members, eot()))
        return self.run_pelk("-x", "-f", "../a.pelk", *opts, cwd=self.path("target"))

    def assertOutsideIntact(self):
        self.assertEqual(sorted(os.listdir(self.path("outside"))), ["precious", "sub"])
        self.assertEqual(os.listdir(self.path("outside", "sub")), ["x"])

    def dumpdir(self, name, contents):
        return member(name, data=contents, typeflag="D", mode=0o755)

    def test_entries_the_dumpdir_does_not_list_are_removed(self):
        self.tree({"d": {"keep": "k", "old": "o", "wasdir": {"z": "z"}, "wasfile": "f", "n": "n"}},
                  under="target")
        r = self.extract(self.dumpdir("d/", b"Ykeep\0Ywasdir\0Dwasfile\0Nn\0\0"), opts=("-G", "-v"))
        self.assertRun(r, 0, err="")
        self.assertIn("%s: Deleting `d/old'\n" % PELK, r.stdout)
        self.assertEqual(sorted(os.listdir(self.path("target", "d"))), ["keep", "n"])

    def test_without_incremental_a_dumpdir_only_makes_its_directory(self):
        self.tree({"d": {"old": "o"}}, under="target")
        r = self.extract(self.dumpdir("d/", b"\0"), opts=())
        self.assertRun(r, 0, err="")
        self.assertEqual(os.listdir(self.path("target", "d")), ["old"])

    def test_malformed_dumpdir_is_reported_and_nothing_purged(self):
        self.tree({"d": {"old": "o"}}, under="target")
        r = self.extract(self.dumpdir("d/", b"Tx\0\0"), member("after", data="a"))
        self.assertRun(r, 2, err=diag("Malformed dumpdir: 'T' not preceeded by 'R'", FAILED))
        self.assertEqual(os.listdir(self.path("target", "d")), ["old"])
        self.assertTrue(os.path.exists(self.path("target", "after")))

    def test_x_never_used_is_accepted(self):
        self.tree({"d": {"old": "o"}}, under="target")
        r = self.extract(self.dumpdir("d/", b"X.\0\0"))
        self.assertRun(r, 0, err=diag("Malformed dumpdir: 'X' never used"))
        self.assertEqual(os.listdir(self.path("target", "d")), [])
        r = self.extract(self.dumpdir("d/", b"X.\0\0"), opts=("-G", "--warning=no-bad-dumpdir"))
        self.assertRun(r, 0, err="")

    def test_hostile_dumpdirs(self):
        link_out = ("symlink", "../outside")
        cases = [
            # A link planted under the directory's name before its dumpdir.
            ("link before dumpdir", {"d": link_out}, [self.dumpdir("d/", b"\0")],
             "d: Not purging directory: `d' is a symbolic link"),
            ("link on the way", {"p": link_out}, [self.dumpdir("p/sub/", b"\0")],
             "p/sub: Not purging directory: `p' is a symbolic link"),
            ("link from the archive", {},
             [header("d", typeflag="2", linkname="../outside"), self.dumpdir("d/", b"\0")], None),
            ("rename source through a link", {"l": link_out, "top": {}},
             [self.dumpdir("top/", b"Rl/sub\0Ttop/moved\0\0")],
             "Cannot rename `l/sub' to `top/moved': `l' is a symbolic link"),
            ("rename target through a link", {"l": link_out, "top": {"a": {}}},
             [self.dumpdir("top/", b"Rtop/a\0Tl/a\0\0")],
             "Cannot rename `top/a' to `l/a': `l' is a symbolic link"),
            ("rename out of the target", {"top": {"a": {}}},
             [self.dumpdir("top/", b"Rtop/a\0T../outside/a\0\0")],
             "Malformed dumpdir: invalid name `../outside/a' in 'T'"),
            ("rename from outside", {"top": {}},
             [self.dumpdir("top/", b"R../outside/sub\0Ttop/x\0\0")],
             "Malformed dumpdir: invalid name `../outside/sub' in 'R'"),
            ("temporary directory through a link", {"l": link_out, "top": {}},
             [self.dumpdir("top/", b"Xl\0Rtop\0T\0R\0Ttop\0\0")],
             "Cannot create temporary directory using template `l/pelk.XXXXXX': `l' is a symbolic link"),
            ("slash in an entry", {"top": {"x": "x"}}, [self.dumpdir("top/", b"Y../outside/precious\0\0")],
             "Malformed dumpdir: invalid name `../outside/precious' in 'Y'"),
            ("dot entry", {"top": {"x": "x"}}, [self.dumpdir("top/", b"D.\0\0")],
             "Malformed dumpdir: invalid name `.' in 'D'"),
            ("dot-dot entry", {"top": {"x": "x"}}, [self.dumpdir("top/", b"D..\0\0")],
             "Malformed dumpdir: invalid name `..' in 'D'"),
        ]
        for label, layout, members, message in cases:
            with self.subTest(label):
                self.setUp()
                self.tree(layout, under="target")
                before = sorted(os.listdir(self.path("target")))
                r = self.extract(*members)
                self.assertOutsideIntact()
                if message:
                    self.assertEqual(r.status, 2, r)
                    self.assertIn(diag(message), r.stderr)
                if "top" in layout:
                    # Nothing was removed from the directory either.
                    self.assertEqual(sorted(os.listdir(self.path("target", "top"))),
                                     sorted(layout["top"]))
                self.assertTrue(set(before) <= set(os.listdir(self.path("target"))))

    def test_absolute_rename_names_stay_inside(self):
        self.tree({"top": {"a": {"f": "f"}}}, under="target")
        abs_target = self.path("outside", "stolen")
        r = self.extract(self.dumpdir("top/", ("Rtop/a\0T%s\0\0" % abs_target).encode()))
        self.assertEqual(r.status, 0, r)
        self.assertFalse(os.path.exists(abs_target))
        self.assertTrue(os.path.exists(self.path("target") + abs_target + "/f"))
        self.assertOutsideIntact()

    def test_one_file_system_keeps_entries_on_other_devices(self):
        if not is_root() or not shutil.which("unshare"):
            self.skipTest("needs the super-user and unshare to mount a file system")
        self.tree({"d": {"old": "o", "mnt": {}}}, under="target")
        with open(self.path("a.pelk"), "wb") as f:
            f.write(archive(self.dumpdir("d/", b"\0"), eot()))
        # The mount lives in a namespace of its own and ends with the run.
        script = 'mount -t tmpfs -o size=1m none d/mnt || exit 99; exec "$0" "$@"'
        r = run(["-m", "sh", "-c", script, PELK, "-x", "-v", "-G", "--one-file-system", "-f", "../a.pelk"],
                program="unshare", cwd=self.path("target"))
        if r.status == 99:
            self.skipTest("cannot mount a file system here")
        self.assertRun(r, 0, err=diag("d/mnt: directory is on a different device: not purging"))
        self.assertIn("%s: Deleting `d/old'\n" % PELK, r.stdout)
        self.assertEqual(os.listdir(self.path("target", "d")), ["mnt"])

    def test_interactive_refusal_keeps_entries(self):
        self.tree({"d": {"old": "o"}}, under="target")
        self.extract(self.dumpdir("d/", b"\0"), opts=("-G", "-w"))
        # Without an answer the question counts as refused.
        self.assertEqual(os.listdir(self.path("target", "d")), ["old"])


if __name__ == "__main__":
    unittest.main()
