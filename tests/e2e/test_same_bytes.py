"""Archives come out the same byte for byte however the archive is reached:
created into a file, a pipe or a filter, they hold exactly the blocks of
their members and the padded end; rewritten in place, passing over member
data by seeking gives what reading every record gives (--no-seek), and
deleting in place gives what deleting through standard input and output
gives.  Reading them back through a file or a pipe gives the same members."""

import gzip
import os
import unittest

from pelktest import BLOCK, PelkTestCase, archive, diag, eot, member

FATAL = "Error is not recoverable: exiting now"
T0 = 1700000000


def payload(size, seed):
    """Data that differs from block to block, so a misplaced block shows."""
    out = bytearray()
    n = seed
    while len(out) < size:
        n = (n * 1103515245 + 12345) & 0x7FFFFFFF
        out += n.to_bytes(4, "little")
    return bytes(out[:size])


# Sizes that end inside a block, on a block, and on a record of 20 blocks,
# so that members start at every kind of position in a record.
BIG = {"big0": 1000003, "big1": 2500000, "mid": 51200 * 7, "big2": 700001}


class SameBytesCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        for i, (name, size) in enumerate(BIG.items()):
            self.write(name, payload(size, i + 1))
        self.write("small", "small\n")
        self.write("new", "new\n")
        for name in list(BIG) + ["small", "new"]:
            os.utime(self.path(name), (T0, T0))

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def base(self, blocks, fmt):
        # Extended header names without the process id, so that two runs
        # write the same bytes.
        opts = ["-b%d" % blocks, "--owner=0", "--group=0"]
        if fmt == "posix":
            opts.append("--pax-option=exthdr.name=%d/PaxHeaders/%f")
        self.assertRun(self.run_pelk("-cf", "base.pk", "--format=" + fmt, *opts,
                                     "big0", "small", "big1", "mid", "big2"))
        return opts

    def test_update_modes_seek_or_read_alike(self):
        """-r, -u, -A and --delete on a regular file with big members: the
        result equals the one of reading every record."""
        self.assertRun(self.run_pelk("-cf", "other.pk", "small"))
        ops = [["-r", "new"], ["-u", "big1", "small", "new"], ["-A", "other.pk"],
               ["--delete", "mid"], ["--delete", "big0"], ["--delete", "big2"],
               ["--delete", "small", "big2"], ["--delete", "nothere"]]
        for blocks, fmt in ((20, "kuv"), (7, "posix"), (1, "ustar")):
            opts = self.base(blocks, fmt)
            for op in ops:
                with self.subTest(blocks=blocks, fmt=fmt, op=op):
                    results = []
                    for seek in ([], ["--no-seek"]):
                        with open(self.path("base.pk"), "rb") as f, open(self.path("work.pk"), "wb") as g:
                            g.write(f.read())
                        r = self.run_pelk(op[0], "-f", "work.pk", *opts, *seek, *op[1:])
                        results.append(((r.status, r.stdout, r.stderr), self.read("work.pk")))
                    self.assertEqual(results[0][0], results[1][0])
                    self.assertTrue(results[0][1] == results[1][1], "the archives differ")

    def test_delete_in_place_as_through_a_pipe(self):
        for blocks in (20, 3, 1):
            opts = self.base(blocks, "kuv")
            for gone in (["mid"], ["big0", "big2"], ["small"]):
                with self.subTest(blocks=blocks, gone=gone):
                    piped = self.run_pelk("--delete", "-f", "-", *opts, *gone, stdin=self.read("base.pk"))
                    self.assertRun(piped)
                    with open(self.path("base.pk"), "rb") as f, open(self.path("work.pk"), "wb") as g:
                        g.write(f.read())
                    self.assertRun(self.run_pelk("--delete", "-f", "work.pk", *opts, *gone))
                    self.assertEqual(self.read("work.pk"), piped.out)
                    listed = self.run_pelk("-tf", "work.pk").stdout.split()
                    self.assertEqual(listed, [n for n in ("big0", "small", "big1", "mid", "big2") if n not in gone])

    def test_create_writes_the_blocks_of_the_members(self):
        """Whatever the medium and the record size, the archive is the
        members' blocks and the end blocks, padded to a whole record."""
        # Sizes around 256 KiB, where several records go out at once, and
        # members that end on and just past a record.
        sizes = {"f0": 600001, "f1": 0, "f2": 266240 - 1024, "f3": 1, "f4": 10240 * 26, "f5": 9728}
        parts = []
        for i, (name, size) in enumerate(sizes.items()):
            data = payload(size, 20 + i)
            self.write(name, data)
            os.utime(self.path(name), (T0, T0))
            parts.append(member(name, data, fmt="ustar", uid=0, gid=0, mtime=T0))
        opts = ["--format=ustar", "--owner=root", "--group=root", "--mode=0644"] + list(sizes)
        for record in (["-b20"], ["-b7"], ["-b1"], ["--record-size=1048576"]):
            blocks = 2048 if record[0].startswith("--") else int(record[0][2:])
            want = archive(*parts, eot(), record_blocks=blocks)
            with self.subTest(record=record, to="file"):
                self.assertRun(self.run_pelk("-cf", "out.pk", *record, *opts))
                self.assertTrue(self.read("out.pk") == want, "the archive differs")
            with self.subTest(record=record, to="pipe"):
                r = self.run_pelk("-cf", "-", *record, *opts)
                self.assertRun(r)
                self.assertTrue(r.out == want, "the archive differs")
            with self.subTest(record=record, to="filter"):
                r = self.run_pelk("-czf", "-", *record, *opts)
                self.assertRun(r)
                self.assertTrue(gzip.decompress(r.out) == want, "the archive differs")

    def test_read_back_through_file_and_pipe(self):
        """Listing, extracting and comparing the same archive from a file and
        from a pipe: the same members, data and totals."""
        self.base(20, "kuv")
        size = len(self.read("base.pk"))
        total = "Total bytes read: %d " % size
        for source in ("file", "pipe"):
            args = ["-f", "base.pk"] if source == "file" else ["-f", "-"]
            stdin = None if source == "file" else self.read("base.pk")
            with self.subTest(source=source):
                r = self.run_pelk("-t", "--totals", *args, stdin=stdin)
                self.assertRun(r, out="big0\nsmall\nbig1\nmid\nbig2\n")
                self.assertTrue(r.stderr.startswith(total), r.stderr)
                # One member far in, one near: the others are passed over.
                out = self.path("x-" + source)
                os.mkdir(out)
                self.assertRun(self.run_pelk("-x", *args, "-C", out, "small", "big2", stdin=stdin))
                self.assertEqual(sorted(os.listdir(out)), ["big2", "small"])
                for name in ("small", "big2"):
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertTrue(f.read() == self.read(name), name)
                self.assertRun(self.run_pelk("-d", *args, stdin=stdin), out="")
                r = self.run_pelk("-xO", *args, "big1", stdin=stdin)
                self.assertRun(r)
                self.assertTrue(r.out == self.read("big1"))

    def test_archive_cut_inside_member_data(self):
        """Where the cut is where a seek over the data would land, the end is
        still found where the data stops: listing and appending fail with
        the end-of-file error, and nothing is added past the cut."""
        # One member whose data ends on a record boundary four records in,
        # cut after the first record.
        self.write("m", payload(79 * BLOCK, 9))
        self.assertRun(self.run_pelk("-cf", "cut.pk", "m"))
        os.truncate(self.path("cut.pk"), 20 * BLOCK)
        for seek in ([], ["--no-seek"]):
            with self.subTest(seek=seek):
                self.assertRun(self.run_pelk("-tf", "cut.pk", *seek), 2, out="m\n",
                               err=diag("Unexpected EOF in archive", FATAL))
                self.assertRun(self.run_pelk("-rf", "cut.pk", *seek, "new"), 2,
                               err=diag("Unexpected EOF in archive", FATAL))
                self.assertEqual(len(self.read("cut.pk")), 20 * BLOCK)


if __name__ == "__main__":
    unittest.main()
