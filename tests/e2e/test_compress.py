"""Compression filters: choosing the program, the filter chain for files,
pipes and devices, and what the parent learns when the filter fails."""

import bz2
import gzip
import lzma
import os
import shutil
import signal
import stat
import subprocess
import threading
import unittest

from pelktest import BLOCK, PelkTestCase, archive, diag, eot, member

FATAL = "Error is not recoverable: exiting now"
RECORD = 20 * BLOCK
FILES = ("d/a", "d/b")

# Python's own codecs make and check the data, so only the program under
# test needs the external filter.
CODECS = {"gzip": gzip, "bzip2": bz2, "xz": lzma}


def need(program):
    return unittest.skipUnless(shutil.which(program), program + " not installed")


class CompressCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"d": {"a": "alpha\n", "b": "b" * 30000}})
        self.plain = archive(member("d/a", "alpha\n"), member("d/b", "b" * 30000), eot())

    def script(self, name, body):
        """A filter of our own in the scratch directory; returns its path."""
        path = self.write(name, "#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def listing(self, *args, **kw):
        return self.run_pelk("-t", *args, **kw)

    def assertLists(self, result, names=("d/a", "d/b")):
        self.assertRun(result, 0, out="".join(n + "\n" for n in names), err="")


class Choosing(CompressCase):
    @need("gzip")
    def test_magic_beats_suffix_and_suffix_is_last_resort(self):
        gz = gzip.compress(self.plain)
        cases = [("a.gz", gz),            # gzip found by its magic
                 ("a.xyz", gz),           # the magic needs no suffix
                 ("x.tgz", self.plain)]   # a valid header wins over the suffix
        for name, data in cases:
            with self.subTest(name=name):
                self.write(name, data)
                self.assertLists(self.listing("-f", name))

    def test_unknown_first_block(self):
        junk = b"\x07" * BLOCK * 4
        # No known suffix: read as it is, and refused as a non-archive.
        self.write("junk.bin", junk)
        r = self.listing("-f", "junk.bin")
        self.assertEqual(r.status, 2, r)
        self.assertNotIn("Child", r.stderr)
        # A known suffix names the filter, whose verdict the parent reports.
        log = self.path("args.log")
        self.script("bin/gzip", 'echo "$@" >"%s"; cat >/dev/null; exit 1\n' % log)
        self.write("junk.gz", junk)
        r = self.listing("-f", "junk.gz", env={"PATH": self.path("bin") + ":/usr/bin:/bin"})
        self.assertRun(r, 2, out="", err=diag("Child returned status 1", FATAL))
        with open(log) as f:
            self.assertEqual(f.read(), "-d\n")

    def test_short_plain_archive(self):
        for source in ("file", "stdin"):
            with self.subTest(source=source):
                data = b"\0" * 100
                if source == "file":
                    self.write("s.pk", data)
                    r = self.listing("-f", "s.pk")
                else:
                    r = self.listing("-f", "-", stdin=data)
                self.assertEqual(r.status, 2, r)
                self.assertTrue(r.stderr.startswith(diag("This does not look like a pelk archive")), r)

    def test_auto_compress_suffix_wins(self):
        log = self.path("args.log")
        self.script("bin/bzip2", 'echo bzip2 "$@" >>"%s"; exec cat\n' % log)
        self.script("bin/gzip", 'echo gzip "$@" >>"%s"; exec cat\n' % log)
        env = {"PATH": self.path("bin") + ":/usr/bin:/bin"}
        cases = [(["-a"], "x.bz2", "bzip2\n"),
                 (["-z", "-a"], "y.bz2", "bzip2\n"),
                 (["-z", "-a"], "y.unknown", "gzip\n"),
                 (["-z"], "z.bz2", "gzip\n")]   # without -a the suffix is not consulted
        for opts, name, expect in cases:
            with self.subTest(opts=opts, name=name):
                if os.path.exists(log):
                    os.unlink(log)
                self.assertRun(self.run_pelk("-c", *opts, "-f", name, *FILES, env=env), 0, err="")
                with open(log) as f:
                    self.assertEqual(f.read(), expect)

    def test_conflicting_options(self):
        r = self.run_pelk("-c", "-z", "-j", "-f", "a", *FILES)
        self.assertEqual(r.status, 2, r)
        self.assertIn("Conflicting compression options", r.stderr)

    def test_compressed_stdin_without_option(self):
        for program, option in (("gzip", "-z"), ("bzip2", "-j"), ("xz", "-J")):
            with self.subTest(program=program):
                data = CODECS[program].compress(self.plain)
                r = self.listing("-f", "-", stdin=data)
                self.assertRun(r, 2, out="", err=diag("Archive is compressed. Use %s option" % option, FATAL))


class RoundTrip(CompressCase):
    # Each filter program with the option that picks it.
    FILTERS = [("gzip", "-z"), ("bzip2", "-j"), ("xz", "-J"), ("lzip", "--lzip"), ("lzop", "--lzop"),
               ("compress", "-Z"), ("zstd", "--zstd")]

    def decompress(self, program, data):
        """The data decompressed by Python's codec, or else by the program."""
        if program in CODECS:
            return CODECS[program].decompress(data)
        proc = subprocess.run([program, "-dc"], input=data, stdout=subprocess.PIPE, check=True)
        return proc.stdout

    def test_real_filters(self):
        for program, option in self.FILTERS:
            with self.subTest(program=program):
                if not shutil.which(program):
                    self.skipTest(program + " not installed")
                # To a file: the filter writes the archive itself.
                name = "a." + program
                self.assertRun(self.run_pelk("-c", option, "-f", name, *FILES), 0, out="", err="")
                with open(self.path(name), "rb") as f:
                    inner = self.decompress(program, f.read())
                self.assertEqual(len(inner) % RECORD, 0)
                self.assertLists(self.listing("-f", "-", stdin=inner))
                # Read back by magic, by option, and through standard input.
                self.assertLists(self.listing("-f", name))
                self.assertLists(self.listing(option, "-f", name))
                with open(self.path(name), "rb") as f:
                    self.assertLists(self.listing(option, "-f", "-", stdin=f.read()))
                # To standard output.
                r = self.run_pelk("-c", option, "-f", "-", *FILES)
                self.assertRun(r, 0, err="")
                self.assertLists(self.listing("-f", "-", stdin=self.decompress(program, r.out)))
                # Extraction through the filter.
                os.mkdir(self.path("x-" + program))
                self.assertRun(self.run_pelk("-x", "-f", "../" + name, cwd=self.path("x-" + program)), 0,
                               out="", err="")
                with open(self.path("x-" + program, "d", "b")) as f:
                    self.assertEqual(f.read(), "b" * 30000)

    def test_program_with_arguments_and_decompress_flag(self):
        log = self.path("args.log")
        prog = self.script("f.sh", 'echo "$@" >>"%s"; exec cat\n' % log)
        self.assertRun(self.run_pelk("-c", "-I", prog + " --level  7", "-f", "a.f", *FILES), 0, err="")
        self.assertLists(self.listing("-I", prog + " --level  7", "-f", "a.f"))
        with open(log) as f:
            self.assertEqual(f.read(), "--level 7\n--level 7 -d\n")

    def test_backup_of_the_archive(self):
        prog = self.script("f.sh", "exec cat\n")
        self.write("a.f", "old")
        self.assertRun(self.run_pelk("-c", "--backup", "-I", prog, "-f", "a.f", *FILES), 0, out="", err="")
        with open(self.path("a.f~")) as f:
            self.assertEqual(f.read(), "old")
        self.assertLists(self.listing("-I", prog, "-f", "a.f"))

    @need("gzip")
    def test_occurrence_stops_early_without_error(self):
        # Far more data than the pipes hold, so the filter is still writing
        # when the reader stops.
        big = os.urandom(4 << 20)
        data = gzip.compress(archive(member("first", "1"), member("big", big), member("last", "z"), eot()))
        self.write("big.gz", data)
        r = self.listing("--occurrence", "-f", "big.gz", "first")
        self.assertRun(r, 0, out="first\n", err="")
        r = self.listing("--occurrence", "-f", "-", "first", stdin=data)
        self.assertRun(r, 2, out="", err=diag("Archive is compressed. Use -z option", FATAL))
        r = self.listing("-z", "--occurrence", "-f", "-", "first", stdin=data)
        self.assertRun(r, 0, out="first\n", err="")


@need("zstd")
class Zstd(CompressCase):
    """zstd has no codec in Python's library: the program itself checks the data."""

    def zstd(self, *args, data):
        import subprocess
        proc = subprocess.run(["zstd", "-q", *args], input=data, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc)
        return proc.stdout

    def test_option_suffix_and_magic(self):
        self.assertRun(self.run_pelk("-c", "--zstd", "-f", "a.zst", *FILES), 0, out="", err="")
        self.assertRun(self.run_pelk("-ca", "-f", "b.tzst", *FILES), 0, out="", err="")
        for name in ("a.zst", "b.tzst"):
            with self.subTest(name=name):
                with open(self.path(name), "rb") as f:
                    packed = f.read()
                self.assertEqual(packed[:4], b"\x28\xb5\x2f\xfd")
                inner = self.zstd("-d", "-c", data=packed)
                self.assertEqual(len(inner) % RECORD, 0)
                self.assertLists(self.listing("-f", "-", stdin=inner))
                # By magic, without any option or telling suffix.
                os.rename(self.path(name), self.path("plain-name"))
                self.assertLists(self.listing("-f", "plain-name"))
                self.assertLists(self.listing("--zstd", "-f", "-", stdin=packed))

    def test_compressor_runs_on_every_processor(self):
        # Only the bare program of --zstd (or a suffix) gets -T0; decompressing
        # and a command written out with its own arguments do not.
        log = self.path("args.log")
        self.script("bin/zstd", 'echo "$@" >>"%s"; exec %s "$@"\n' % (log, shutil.which("zstd")))
        env = {"PATH": self.path("bin") + ":/usr/bin:/bin"}
        cases = [(["-c", "--zstd", "-f", "a.zst"], "-T0\n"),
                 (["-ca", "-f", "b.tzst"], "-T0\n"),
                 (["-c", "-I", "zstd -3", "-f", "c.zst"], "-3\n"),
                 (["-t", "--zstd", "-f", "a.zst"], "-d\n")]
        for opts, expect in cases:
            with self.subTest(opts=opts):
                if os.path.exists(log):
                    os.remove(log)
                files = FILES if "-t" not in opts else []
                r = self.run_pelk(*opts, *files, env=env)
                self.assertEqual(r.status, 0, r)
                with open(log) as f:
                    self.assertEqual(f.read(), expect)

    def test_compressed_stdin_and_conflicts(self):
        packed = self.zstd("-c", data=self.plain)
        self.assertRun(self.listing("-f", "-", stdin=packed), 2, out="",
                       err=diag("Archive is compressed. Use --zstd option", FATAL))
        r = self.run_pelk("-c", "-z", "--zstd", "-f", "a", *FILES)
        self.assertEqual(r.status, 2, r)
        self.assertIn("Conflicting compression options", r.stderr)
        helped = self.run_pelk("--help")
        self.assertRegex(helped.stdout, r"--zstd\s+filter the archive through zstd")


class Chain(CompressCase):
    """Special files get a reblocking child between the filter and the
    archive, which sees only whole records."""

    def test_writing_to_a_fifo_gives_full_records(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        got = []

        def reader():
            with open(fifo, "rb") as f:
                got.append(f.read())

        thread = threading.Thread(target=reader)
        thread.start()
        # A "compressor" whose output is not a whole number of records.
        prog = self.script("f.sh", 'cat; printf xyz\n')
        r = self.run_pelk("-c", "-b", "4", "-I", prog, "-f", "fifo", *FILES)
        thread.join(30)
        self.assertRun(r, 0, out="", err="")
        data = got[0]
        self.assertEqual(len(data) % (4 * BLOCK), 0)
        end = data.rindex(b"xyz")
        # The archiver's own records, then the filter's tail, then zeros.
        self.assertEqual(end % (4 * BLOCK), 0)
        self.assertEqual(data[end + 3:], b"\0" * (len(data) - end - 3))
        self.assertLists(self.listing("-f", "-", stdin=data[:end]))

    def fifo_listing(self, payload, *options):
        fifo = self.path("fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)

        def writer():
            with open(fifo, "wb") as f:
                f.write(payload)

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            return self.listing(*options, "-f", "fifo")
        finally:
            thread.join(30)

    def test_reading_from_a_fifo(self):
        # The "decompressor" drops the three bytes the compressor added.
        prog = self.script("f.sh", '[ "$1" = -d ] || exit 9\ndd bs=3 count=1 of=/dev/null 2>/dev/null; exec cat\n')
        # Found by its magic: the probed record must still reach the filter.
        big = archive(member("d/a", "alpha\n"), member("d/b", os.urandom(100000)), eot())
        cases = [("option", b"HDR" + self.plain, ["-I", prog]),
                 ("plain", self.plain, []),
                 ("magic", gzip.compress(big), [])]
        for what, payload, options in cases:
            with self.subTest(what=what):
                if what == "magic" and not shutil.which("gzip"):
                    self.skipTest("gzip not installed")
                self.assertLists(self.fifo_listing(payload, *options))

    def test_device_archive(self):
        # /dev/null is a character device: the filter runs in a grandchild.
        prog = self.script("f.sh", "exec cat\n")
        self.assertRun(self.run_pelk("-c", "-I", prog, "-f", "/dev/null", *FILES), 0, out="", err="")


class Failures(CompressCase):
    def test_filter_status_and_signal(self):
        bodies = {
            "exit1": "cat >/dev/null; exit 1\n",
            "exit3": "cat >/dev/null; exit 3\n",
            "term": "cat >/dev/null; kill -TERM $$\n",
            # A broken pipe is no excuse when writing: the archive is lost.
            "pipe": "cat >/dev/null; kill -PIPE $$\n",
        }
        messages = {"exit1": "Child returned status 1", "exit3": "Child returned status 3",
                    "term": "Child died with signal %d" % signal.SIGTERM,
                    "pipe": "Child died with signal %d" % signal.SIGPIPE}
        for key, body in bodies.items():
            prog = self.script(key + ".sh", body)
            for where in ("file", "fifo-like /dev/null"):
                name = "a." + key if where == "file" else "/dev/null"
                with self.subTest(filter=key, archive=where, op="create"):
                    r = self.run_pelk("-c", "-I", prog, "-f", name, *FILES)
                    self.assertRun(r, 2, out="", err=diag(messages[key], FATAL))
            if key == "pipe":
                continue  # when reading, a broken pipe may be the reader's doing
            self.write("p.pk", self.plain)
            with self.subTest(filter=key, op="list"):
                r = self.listing("-I", prog, "-f", "p.pk")
                self.assertEqual(r.status, 2, r)
                self.assertTrue(r.stderr.endswith(diag(messages[key], FATAL)), r)

    def test_filter_that_quits_early_while_writing(self):
        # The pipe breaks under the archiver: the filter's status is the news.
        prog = self.script("q.sh", "exit 4\n")
        r = self.run_pelk("-c", "-I", prog, "-f", "a.q", *FILES)
        self.assertRun(r, 2, out="", err=diag("Child returned status 4", FATAL))

    def test_missing_program(self):
        name = "no-such-filter-here"
        r = self.run_pelk("-c", "-I", name, "-f", "a.x", *FILES)
        self.assertEqual(r.status, 2, r)
        self.assertIn("pelk (child): %s: Cannot exec" % name, r.stderr)
        self.assertTrue(r.stderr.endswith(diag("Child returned status 2", FATAL)), r)

    def test_unwritable_archive(self):
        prog = self.script("f.sh", "exec cat\n")
        r = self.run_pelk("-c", "-I", prog, "-f", "nodir/a", *FILES)
        self.assertEqual(r.status, 2, r)
        self.assertIn("pelk (child): nodir/a: Cannot open: No such file or directory", r.stderr)
        self.assertTrue(r.stderr.endswith(diag("Child returned status 2", FATAL)), r)


if __name__ == "__main__":
    unittest.main()
