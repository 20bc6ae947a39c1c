"""Creating archives: member data and types, the directory walk, long names,
selection and exclusion tags, thresholds, removal, the archive met during the
walk, unreadable and vanishing files, listings while creating, and options
this build refuses."""

import os
import stat
import unittest

from pelktest import BLOCK, PelkTestCase, diag, is_root

RECORD = 20 * BLOCK
SIGNATURE = b"Signature: 8a477f597d28d172789f06886806bc55"


def number(raw):
    """A numeric header field: octal digits, or base-256 after 0x80."""
    if raw[0] & 0x80:
        value = 0
        for b in raw[1:]:
            value = value * 256 + b
        return value
    text = raw.split(b"\0")[0].strip()
    return int(text, 8) if text else 0


def text(raw):
    return raw.split(b"\0")[0].decode("utf-8", "surrogateescape")


def members(data):
    """Every record of an archive, long-name records included, in order:
    dicts of the header fields and the data.  Stops at the first zero block."""
    out = []
    pos = 0
    while pos + BLOCK <= len(data):
        h = data[pos:pos + BLOCK]
        if h == b"\0" * BLOCK:
            break
        size = number(h[124:136])
        typeflag = chr(h[156]) if h[156] else "\0"
        name = text(h[0:100])
        if h[257:263] == b"ustar\0" and h[345] != 0:
            name = text(h[345:500]) + "/" + name
        # Devices and links declare no data whatever the size field says.
        has_data = typeflag not in "12346"
        body = data[pos + BLOCK:pos + BLOCK + size] if has_data else b""
        out.append({
            "name": name, "raw_name": h[0:100], "prefix": h[345:500], "type": typeflag,
            "size": size, "mode": number(h[100:108]), "uid": number(h[108:116]),
            "gid": number(h[116:124]), "mtime": number(h[136:148]), "linkname": h[157:257],
            "uname": text(h[265:297]), "gname": text(h[297:329]),
            "devmajor": number(h[329:337]) if h[329] else None,
            "devminor": number(h[337:345]) if h[337] else None, "data": body,
        })
        pos += BLOCK + (((size + BLOCK - 1) // BLOCK) * BLOCK if has_data else 0)
    return out


class CreateCase(PelkTestCase):
    def create(self, *args, status=0, err="", **kw):
        """Creates a.pelk with args and returns its records."""
        r = self.run_pelk("-cf", "a.pelk", *args, **kw)
        self.assertRun(r, status, err=err)
        with open(self.path("a.pelk"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data) % RECORD, 0)
        return members(data)

    def names(self, *args, **kw):
        return [m["name"] for m in self.create(*args, **kw)]


class Data(CreateCase):
    def test_sizes_round_trip(self):
        sizes = [0, 1, 511, 512, 513, 3 * RECORD + 7]
        layout = {"f%d" % n: bytes((i * 7 + n) % 251 for i in range(n)) for n in sizes}
        self.tree(layout)
        recs = self.create(*sorted(layout))
        self.assertEqual([(m["name"], m["type"], m["size"]) for m in recs],
                         [(n, "0", len(layout[n])) for n in sorted(layout)])
        for m in recs:
            with self.subTest(m["name"]):
                self.assertEqual(m["data"], layout[m["name"]])
        with open(self.path("a.pelk"), "rb") as f:
            data = f.read()
        end = sum(BLOCK + -(-len(v) // BLOCK) * BLOCK for v in layout.values())
        # Two zero blocks at least after the last member, zeros to the record's end.
        self.assertGreaterEqual(len(data) - end, 2 * BLOCK)
        self.assertEqual(data[end:], b"\0" * (len(data) - end))
        r = self.run_pelk("-tf", "a.pelk")
        self.assertRun(r, out="".join(n + "\n" for n in sorted(layout)), err="")

    def test_walk_order_and_trailing_slashes(self):
        self.tree({"d": {"b": "1", "a": {"x": "2", "y": {}}, "c": "3", "e": {}}})

        def walk(rel):
            out = [rel + "/"]
            for entry in os.listdir(self.path(rel)):
                child = rel + "/" + entry
                out += walk(child) if os.path.isdir(self.path(child)) else [child]
            return out

        recs = self.create("d///")
        self.assertEqual([m["name"] for m in recs], walk("d"))
        self.assertEqual({m["type"] for m in recs if m["name"].endswith("/")}, {"5"})

    def test_no_recursion(self):
        self.tree({"d": {"f": "x"}})
        self.assertEqual(self.names("--no-recursion", "d"), ["d/"])

    def test_verbose_listings_and_stdout_archive(self):
        self.tree({"d": {"f": "hello"}})
        r = self.run_pelk("-cvf", "a.pelk", "d")
        self.assertRun(r, out="d/\nd/f\n", err="")
        # The long lines and block numbers are those of listing the archive,
        # long-name and long-link records counted as the member's.
        self.tree({"f": "hello", "l" * 120: "x", "s": ("symlink", "t" * 120)}, under="e")
        r = self.run_pelk("-cvvRf", "b.pelk", "e")
        listing = self.run_pelk("-tvRf", "b.pelk")
        lines = listing.stdout.splitlines(keepends=True)
        self.assertEqual((len(lines), lines[-1].endswith(": ** Block of NULs **\n")), (5, True))
        self.assertRun(r, out="".join(lines[:-1]), err="")
        # With the archive on standard output the listing moves to standard error.
        r = self.run_pelk("-cvf", "-", "d")
        self.assertRun(r, err="d/\nd/f\n")
        self.assertEqual([m["name"] for m in members(r.out)], ["d/", "d/f"])
        self.assertEqual(len(r.out) % RECORD, 0)


class Types(CreateCase):
    def test_links_fifo_and_socket(self):
        self.tree({"d": {"f": "data", "s": ("symlink", "f"), "h": ("link", "f"), "p": ("fifo",)}})
        import socket
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("d", "sock"))
        recs = {m["name"]: m for m in self.create("d", err=diag("d/sock: socket ignored"))}
        self.assertNotIn("d/sock", recs)
        self.assertEqual((recs["d/s"]["type"], recs["d/s"]["size"], text(recs["d/s"]["linkname"])),
                         ("2", 0, "f"))
        self.assertEqual((recs["d/p"]["type"], recs["d/p"]["size"]), ("6", 0))
        # Whichever name of the file the walk meets first carries the data.
        first, second = [n for n in recs if n in ("d/f", "d/h")]
        self.assertEqual((recs[first]["type"], recs[first]["data"]), ("0", b"data"))
        self.assertEqual((recs[second]["type"], recs[second]["size"], text(recs[second]["linkname"])),
                         ("1", 0, first))

    def test_hard_dereference_and_check_links(self):
        self.tree({"f": "abc", "g": ("link", "f"), "h": ("link", "f")})
        recs = self.create("--hard-dereference", "f", "g")
        self.assertEqual([(m["type"], m["data"]) for m in recs], [("0", b"abc")] * 2)
        self.create("--check-links", "f", "g", err=diag("Missing links to `f'."))
        self.create("--check-links", "f", "g", "h")

    def test_dereference(self):
        self.tree({"f": "abc", "s": ("symlink", "f"), "dang": ("symlink", "none"),
                   "d": {"dang": ("symlink", "none")}})
        recs = self.create("-h", "s")
        self.assertEqual([(m["type"], m["data"]) for m in recs], [("0", b"abc")])
        # Not found below a named directory: the file vanished during the walk.
        self.assertEqual(self.names("-h", "d", status=1,
                                    err=diag("d/dang: File removed before we read it")), ["d/"])
        self.create("-h", "dang", status=2,
                    err=diag("dang: Cannot stat: No such file or directory",
                             "Exiting with failure status due to previous errors"))
        # Links back to a directory being walked: entered, the walk would
        # never end (it doubles at each level).
        self.tree({"f": "x", "a": ("symlink", "."), "b": ("symlink", "..")}, under="loop/in")
        entries = os.listdir(self.path("loop/in"))
        loops = [n for n in entries if n != "f"]
        recs = self.create("-h", "loop", err=diag(*["loop/in/%s/: directory loop; contents not dumped" % n
                                                    for n in loops]))
        self.assertEqual([m["name"] for m in recs],
                         ["loop/", "loop/in/"] + ["loop/in/%s%s" % (n, "" if n == "f" else "/") for n in entries])

    @unittest.skipUnless(is_root(), "device nodes need the super-user")
    def test_devices(self):
        os.mknod(self.path("c"), 0o620 | stat.S_IFCHR, os.makedev(4, 64))
        os.mknod(self.path("b"), 0o660 | stat.S_IFBLK, os.makedev(8, 1))
        recs = self.create("c", "b")
        self.assertEqual([(m["type"], m["devmajor"], m["devminor"], m["size"]) for m in recs],
                         [("3", 4, 64, 0), ("4", 8, 1, 0)])

    def test_v7_refuses_fifo(self):
        self.tree({"p": ("fifo",), "f": "x"})
        recs = self.create("--format=v7", "p", "f", status=2,
                           err=diag("p: Unknown file type; file ignored",
                                    "Exiting with failure status due to previous errors"))
        self.assertEqual([(m["name"], m["type"]) for m in recs], [("f", "\0")])


class LongNames(CreateCase):
    LONG = "d" * 60 + "/" + "n" * 80  # 141 bytes: too long for one field, splits for ustar

    def setUp(self):
        super().setUp()
        self.tree({"d" * 60: {"n" * 80: "x"}})

    def test_kuv_long_name_record(self):
        recs = self.create(self.LONG)
        self.assertEqual([(m["name"], m["type"]) for m in recs],
                         [("././@LongLink", "L"), (self.LONG[:100], "0")])
        self.assertEqual(recs[0]["data"], self.LONG.encode() + b"\0")
        self.assertRun(self.run_pelk("-tf", "a.pelk"), out=self.LONG + "\n", err="")

    def test_ustar_prefix(self):
        recs = self.create("--format=ustar", self.LONG)
        self.assertEqual([(m["name"], text(m["prefix"])) for m in recs], [(self.LONG, "d" * 60)])

    def test_posix_extended_header(self):
        os.symlink("t" * 150, self.path("s"))
        recs = self.create("--format=posix", self.LONG, "s")
        self.assertEqual([m["type"] for m in recs], ["x", "0", "x", "2"])
        self.assertIn(b" path=" + self.LONG.encode() + b"\n", recs[0]["data"])
        self.assertIn(b" linkpath=" + b"t" * 150 + b"\n", recs[2]["data"])
        self.assertRun(self.run_pelk("-tf", "a.pelk"), out=self.LONG + "\ns\n", err="")

    def test_posix_global_records_come_first(self):
        recs = self.create("--format=posix", "--pax-option=comment=hello", self.LONG)
        self.assertEqual([m["type"] for m in recs], ["g", "x", "0"])
        self.assertEqual(recs[0]["data"], b"17 comment=hello\n")

    def test_v7_refusal(self):
        recs = self.create("--format=v7", self.LONG, status=2,
                           err=diag(self.LONG + ": file name is too long (max 99); not dumped",
                                    "Exiting with failure status due to previous errors"))
        self.assertEqual(recs, [])

    def test_symlink_targets_in_ustar(self):
        os.symlink("t" * 100, self.path("s100"))
        os.symlink("t" * 101, self.path("s101"))
        recs = self.create("--format=ustar", "s100", "s101", status=2,
                           err=diag("t" * 101 + ": link name is too long; not dumped",
                                    "Exiting with failure status due to previous errors"))
        self.assertEqual([(m["name"], m["linkname"]) for m in recs], [("s100", b"t" * 100)])
        # The kuv format carries it in a long-link record.
        recs = self.create("s101")
        self.assertEqual([(m["name"], m["type"]) for m in recs],
                         [("././@LongLink", "K"), ("s101", "2")])

    def test_refused_hard_links(self):
        # A link whose target cannot be stored leaves the file out; a link
        # whose own header is refused makes the file archived as one without
        # earlier links, whose header is refused the same way.
        self.tree({"h": ("link", self.LONG), "f": "x", "n" * 120: ("link", "f")})
        too_long = "n" * 120 + ": file name is too long (max 99); not dumped"
        cases = [
            ("ustar", [self.LONG, "h"], [diag(self.LONG + ": link name is too long; not dumped")], [self.LONG]),
            ("v7", ["f", "n" * 120], [diag(too_long)] * 2, ["f"]),
        ]
        for fmt, names, errors, stored in cases:
            with self.subTest(format=fmt):
                recs = self.create("--format=" + fmt, *names, status=2,
                                   err="".join(errors) + diag("Exiting with failure status due to previous errors"))
                self.assertEqual([m["name"] for m in recs], stored)


class Selection(CreateCase):
    def test_exclude_directories_and_names_file(self):
        self.tree({"d": {"a.o": "1", "b.c": "2"}, "sub": {"in": "3"}, "list": "b\nsub/in\n", "b": "4"})
        self.assertEqual(self.names("--exclude=*.o", "d"), ["d/", "d/b.c"])
        self.assertEqual(self.names("-C", "sub", "in", "-C", "..", "b"), ["in", "b"])
        self.assertEqual(self.names("-T", "list", "-C", "d", "b.c"), ["b", "sub/in", "b.c"])

    def test_exclusion_tags(self):
        self.tree({"d": {"t": {"TAG": "", "f": "1"},
                         "c": {"CACHEDIR.TAG": SIGNATURE + b"\n", "f": "2"},
                         "fake": {"CACHEDIR.TAG": "no signature", "f": "3"},
                         "plain": {"f": "4"}}})
        everything = {"d/", "d/t/", "d/t/TAG", "d/t/f", "d/c/", "d/c/CACHEDIR.TAG", "d/c/f",
                      "d/fake/", "d/fake/CACHEDIR.TAG", "d/fake/f", "d/plain/", "d/plain/f"}
        cases = [
            ("--exclude-tag=TAG", {"d/t/f"}),
            ("--exclude-tag-under=TAG", {"d/t/TAG", "d/t/f"}),
            ("--exclude-tag-all=TAG", {"d/t/", "d/t/TAG", "d/t/f"}),
            ("--exclude-caches", {"d/c/f"}),
            ("--exclude-caches-under", {"d/c/CACHEDIR.TAG", "d/c/f"}),
            ("--exclude-caches-all", {"d/c/", "d/c/CACHEDIR.TAG", "d/c/f"}),
        ]
        for option, left_out in cases:
            with self.subTest(option):
                self.assertEqual(sorted(self.names(option, "d")), sorted(everything - left_out))

    def test_tag_warning_with_verbose(self):
        self.tree({"d": {"TAG": "", "f": "x"}})
        r = self.run_pelk("-cvf", "a.pelk", "--exclude-tag=TAG", "d")
        self.assertRun(r, out="d/\nd/TAG\n", err=diag("d/: contains a cache directory tag `TAG'; "
                                                       "contents not dumped"))
        r = self.run_pelk("-cvf", "a.pelk", "--exclude-tag-all=TAG", "d")
        self.assertRun(r, out="", err=diag("d/: contains a cache directory tag `TAG'; "
                                            "directory not dumped"))

    def test_confirmation(self):
        self.tree({"a": "1", "b": "2"})
        r = self.run_pelk("-cwf", "a.pelk", "a", "b", stdin="y\nn\n")
        self.assertRun(r, out="add a?add b?", err="")
        self.assertEqual(self.names("-w", "a", stdin="n\n"), [])


class Thresholds(CreateCase):
    def test_newer_and_newer_mtime(self):
        self.tree({"old": "1", "new": "2", "d": {}})
        os.utime(self.path("old"), (946684800, 946684800))  # 2000-01-01
        os.utime(self.path("d"), (946684800, 946684800))
        # The change time of "old" is now, after the threshold.
        self.assertEqual(self.names("--newer=@1262304000", "old", "new", "d"), ["old", "new", "d/"])
        self.assertEqual(self.names("--newer-mtime=@1262304000", "old", "new", "d"), ["new", "d/"])
        r = self.run_pelk("-cvf", "a.pelk", "--newer-mtime=@1262304000", "old", "new")
        self.assertRun(r, out="new\n", err=diag("Option --newer-mtime: Treating date `@1262304000' as "
                                                    "2010-01-01 00:00:00",
                                                    "old: file is unchanged; not dumped"))

    def test_atime_preserve_replace(self):
        self.tree({"d": {"f": "data"}})
        for name in ("d", "d/f"):
            os.utime(self.path(name), (946684800, 978307200))
        self.create("--atime-preserve=replace", "d")
        for name in ("d", "d/f"):
            st = os.stat(self.path(name))
            self.assertEqual((st.st_atime, st.st_mtime), (946684800, 978307200), name)

    def test_owner_group_mode_mtime(self):
        self.tree({"f": "x"})
        recs = self.create("--owner=4321", "--group=8765", "--mode=u=rwx,go=", "--mtime=@1000000000",
                           "--numeric-owner", "f")
        m = recs[0]
        self.assertEqual((m["uid"], m["gid"], m["mode"], m["mtime"], m["uname"], m["gname"]),
                         (4321, 8765, 0o700, 1000000000, "", ""))


class Removal(CreateCase):
    def test_remove_files(self):
        self.tree({"d": {"f": "1", "s": ("symlink", "f"), "e": {"g": "2"}}, "top": "3"})
        recs = self.create("--remove-files", "d", "top")
        self.assertEqual(sorted(m["name"] for m in recs), ["d/", "d/e/", "d/e/g", "d/f", "d/s", "top"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pelk"])

    def test_symlink_removed_not_its_target(self):
        self.tree({"target": "keep", "s": ("symlink", "target"), "d": {"s": ("symlink", "../target")},
                   "e": {"s": ("symlink", "../target"), "f": "1"},
                   "keepdir": {"x": "2"}, "ds": ("symlink", "keepdir")})
        self.create("--remove-files", "d", "s", "ds", "-C", "e", "s", "f")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pelk", "e", "keepdir", "target"])
        self.assertEqual(os.listdir(self.path("e")), [])
        self.assertEqual(os.listdir(self.path("keepdir")), ["x"])
        with open(self.path("target")) as f:
            self.assertEqual(f.read(), "keep")

    def test_hard_link_after_its_first_name_was_removed(self):
        # By the time "g" is examined "f" is gone, so "g" has one link left;
        # it is still the file archived as "f".
        self.tree({"f": "data", "g": ("link", "f"), "big": "b" * (3 * RECORD)})
        recs = self.create("--remove-files", "f", "big", "g")
        self.assertEqual([(m["name"], m["type"], m["size"]) for m in recs],
                         [("f", "0", 4), ("big", "0", 3 * RECORD), ("g", "1", 0)])
        self.assertEqual(text(recs[2]["linkname"]), "f")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pelk"])

    def test_refused_directory_is_kept(self):
        # The name with its slash is too long for v7, so the directory was
        # never archived and must stay.
        self.tree({"e" * 100: {}, "d" * 100: {"f": "x"}})
        recs = self.create("--format=v7", "--remove-files", "e" * 100, "d" * 100, status=2,
                           err=diag(*["%s/: file name is too long (max 99); not dumped" % (c * 100)
                                      for c in "ed"],
                                    "Exiting with failure status due to previous errors"))
        self.assertEqual(recs, [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pelk", "d" * 100, "e" * 100])
        self.assertEqual(os.listdir(self.path("d" * 100)), ["f"])

    def test_failed_file_is_kept(self):
        self.tree({"d": {"ok": "1", "secret": ("file", "2", 0)}})
        os.chmod(self.dir, 0o777)
        os.chmod(self.path("d"), 0o777)
        r = self.run_pelk("--remove-files", "-cf", "-", "d", as_user=True)
        self.assertRun(r, 2, err=diag("d/secret: Cannot open: Permission denied",
                                      "%s: Cannot rmdir: Directory not empty" % self.path("d"),
                                      "Exiting with failure status due to previous errors"))
        self.assertEqual(os.listdir(self.path("d")), ["secret"])


class ReadProblems(CreateCase):
    def test_unreadable_file_as_user(self):
        self.tree({"d": {"secret": ("file", "data", 0), "empty": ("file", "", 0o200), "ok": "1"}})
        unreadable = sorted(["d/secret", "d/empty"], key=lambda n: os.listdir(self.path("d")).index(n[2:]))
        r = self.run_pelk("-cf", "-", "d", as_user=True)
        self.assertRun(r, 2, err=diag(*["%s: Cannot open: Permission denied" % n for n in unreadable],
                                      "Exiting with failure status due to previous errors"))
        self.assertEqual(sorted(m["name"] for m in members(r.out)), ["d/", "d/ok"])
        r = self.run_pelk("--ignore-failed-read", "-cf", "-", "d", as_user=True)
        self.assertRun(r, 0, err=diag(*["%s: Warning: Cannot open: Permission denied" % n
                                        for n in unreadable]))

    def test_the_archive_is_skipped(self):
        self.tree({"f": "x"})
        recs = self.create(".", err=diag("./a.pelk: file is the archive; not dumped"))
        self.assertEqual(sorted(m["name"] for m in recs), ["./", "./f"])
        self.create("--warning=no-ignore-archive", ".")

    def test_file_that_shrinks(self):
        # A kernel attribute file declares a whole page and holds a line.
        path = "/sys/kernel/mm/transparent_hugepage/enabled"
        try:
            with open(path, "rb") as f:
                content = f.read()
            size = os.stat(path).st_size
        except OSError:
            self.skipTest("no attribute file to read")
        if len(content) >= size:
            self.skipTest("the attribute file does not shrink")
        lost = size - len(content)
        warn = "%s: File shrank by %d bytes; padding with zeros" % (path, lost)
        recs = self.create("-P", path, status=1, err=diag(warn))
        self.assertEqual((recs[0]["size"], recs[0]["data"]), (size, content + b"\0" * lost))
        self.create("-P", "--ignore-failed-read", path, err=diag(warn))

    def test_one_file_system(self):
        try:
            inner = os.stat("/dev/pts")
            outer = os.stat("/dev")
        except OSError:
            self.skipTest("no /dev/pts")
        if inner.st_dev == outer.st_dev or not os.listdir("/dev/pts"):
            self.skipTest("/dev/pts is not a separate file system with entries")
        # Sockets and the like in /dev are no concern here; the status is not
        # either, as some entries may be unreadable to the user running this.
        def walk(*names):
            r = self.run_pelk("-cf", "-", "--one-file-system", "-C", "/dev", *names)
            return [m["name"] for m in members(r.out)], r.stderr

        names, _ = walk(".")
        self.assertIn("./pts/", names)
        self.assertFalse([n for n in names if n.startswith("./pts/") and n != "./pts/"])
        _, err = walk("-v", ".")
        self.assertIn(diag("./pts/: file is on a different filesystem; not dumped"), err)
        # A name given by the user is entered wherever it lives.
        names, _ = walk("pts")
        self.assertGreater(len(names), 1)


if __name__ == "__main__":
    unittest.main()
