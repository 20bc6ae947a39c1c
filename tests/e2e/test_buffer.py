"""The record buffer: records and short reads, read errors, opening the
archive, and the totals."""

import array
import fcntl
import gzip
import os
import re
import select
import termios
import threading
import unittest

from pelktest import BLOCK, PelkTestCase, archive, diag, eot, header, member

FAILED = "Exiting with failure status due to previous errors"
FATAL = "Error is not recoverable: exiting now"
RECORD = 20 * BLOCK


class BufferTestCase(PelkTestCase):
    def list_file(self, data, *options):
        self.write("a.pk", data)
        return self.run_pelk("-t", *options, "-f", "a.pk")

    def list_fifo(self, pieces, *options):
        """Lists an archive arriving through a named pipe in the given pieces:
        each piece is written only once the reader has taken all of the one
        before it, so that every read sees exactly one piece."""
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        failure = []

        def writer():
            try:
                with open(fifo, "wb", buffering=0) as f:
                    for piece in pieces:
                        if not hand_over(f.fileno(), piece):
                            return
            except BaseException as e:  # reported by the test, not the thread
                failure.append(e)

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            return self.run_pelk("-t", *options, "-f", "fifo")
        finally:
            # A writer still waiting for a reader (the program never opened
            # the pipe) is let through, and then finds the reader gone.
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            thread.join()
            self.assertEqual(failure, [])


def hand_over(fd, piece):
    """Writes piece to the pipe fd and waits until the reader has taken all of
    it; false when the reader has gone.  One write of a piece into an empty
    pipe is seen whole by the next read (the pipe holds 64 KiB and the
    writer keeps the pipe's lock while it copies)."""
    waiter = select.poll()
    waiter.register(fd, select.POLLERR)
    count = array.array("i", [0])
    try:
        os.write(fd, piece)
    except BrokenPipeError:
        return False
    while True:
        fcntl.ioctl(fd, termios.FIONREAD, count)
        if count[0] == 0:
            return True
        # Wakes when the reader closes its end; otherwise looks again soon.
        if any(ev & select.POLLERR for _fd, ev in waiter.poll(20)):
            return False


def first_record():
    """One full record: a member whose data fills the rest of it."""
    return member("a", b"a" * (19 * BLOCK))


class ShortReads(BufferTestCase):
    def test_regular_file_shorter_than_a_record(self):
        # Three blocks: one short first record, no error.
        data = member("a", "x") + eot(1)
        r = self.list_file(data, "--warning=no-alone-zero-block")
        self.assertRun(r, 0, out="a\n", err="")

    def test_unaligned_read_from_a_pipe_is_fatal(self):
        tail = header(name="b") + header(name="c") + b"\0" * (1000 - 2 * BLOCK + 500)
        r = self.list_fifo([first_record(), tail[:1000], tail[1000:]])
        self.assertRun(r, 2, out="a\n", err=diag("Unaligned block (1000 bytes) in archive", FATAL))

    def test_read_full_records_reblocks_the_pipe(self):
        tail = header(name="b") + header(name="c") + eot()
        r = self.list_fifo([first_record(), tail[:1000], tail[1000:]], "-B")
        self.assertRun(r, 0, out="a\nb\nc\n", err="")

    def test_data_ending_inside_a_block_drops_the_part_block(self):
        # The part block is never read as a header; the cut is reported.
        tail = header(name="b") + b"\xee" * (1000 - BLOCK)
        r = self.list_fifo([first_record(), tail])
        self.assertRun(r, 2, out="a\nb\n",
                       err=diag("fifo: Archive ends at byte 11240 inside a block; it seems truncated", FAILED))


class ReadErrors(BufferTestCase):
    def test_read_error_on_the_first_record_is_fatal(self):
        os.mkdir(self.path("dir"))
        r = self.run_pelk("-tf", "dir")
        self.assertRun(r, 2, out="", err=diag("dir: Cannot read: Is a directory",
                                              "At beginning of tape, quitting now", FATAL))


class Opening(BufferTestCase):
    def test_missing_archive_is_fatal(self):
        r = self.run_pelk("-tf", "missing.pk")
        self.assertRun(r, 2, out="", err=diag("missing.pk: Cannot open: No such file or directory", FATAL))

    def test_compressed_standard_input_names_the_option(self):
        data = gzip.compress(archive(member("a", "x"), eot()))
        r = self.run_pelk("-tf", "-", stdin=data)
        self.assertRun(r, 2, out="", err=diag("Archive is compressed. Use -z option", FATAL))

    def test_standard_input_reads_whole_records_from_small_writes(self):
        # A pipe hands the data over in whatever pieces it likes; "-" always
        # waits for full records.
        data = archive(member("a", b"x" * 30000), member("b"), eot())
        r = self.run_pelk("-tf", "-", stdin=data)
        self.assertRun(r, 0, out="a\nb\n", err="")

    def test_blocking_factors(self):
        data = archive(member("a", b"x" * 5000), member("b"), eot(), record_blocks=3)
        for options in [("-b", "1"), ("-b", "3"), ("-b", "64"), ("--record-size=1536",)]:
            with self.subTest(options=options):
                r = self.list_file(data, *options)
                self.assertRun(r, 0, out="a\nb\n", err="")


def bytes_read_by_children():
    """rchar of this process, which counts the reads of the children it has
    waited for; None where the system keeps no such count."""
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Seeking(BufferTestCase):
    def test_skipping_a_large_member_seeks_over_its_records(self):
        if bytes_read_by_children() is None:
            self.skipTest("no I/O accounting")
        size = 16 << 20
        with open(self.path("big.pk"), "wb") as f:
            f.write(header(name="big", size=size))
            # The data is a hole: nothing to read but what the program asks for.
            f.seek(size, os.SEEK_CUR)
            f.write(archive(member("after"), eot(), pad=False))
            f.truncate(f.tell() + (-f.tell()) % RECORD)

        def listed(*options):
            before = bytes_read_by_children()
            r = self.run_pelk("-tf", "big.pk", *options)
            self.assertRun(r, 0, out="big\nafter\n", err="")
            return bytes_read_by_children() - before

        seeking = listed()
        reading = listed("--no-seek")
        self.assertGreaterEqual(reading, size, (seeking, reading))
        # The records at both ends of the data, plus whatever the program
        # reads at start-up, but nowhere near the data itself.
        self.assertLess(seeking, size // 8, (seeking, reading))


class Totals(BufferTestCase):
    TOTALS = re.compile(r"\ATotal bytes read: (\d+) \(([^,]+), ([^)]+)/s\)\n\Z")

    def totals(self, r):
        m = self.TOTALS.match(r.stderr)
        self.assertIsNotNone(m, r)
        return m.group(1), m.group(2), m.group(3)

    def test_one_record(self):
        r = self.list_file(archive(member("a", "x"), eot()), "--totals")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.totals(r)[:2], ("10240", "10KiB"))

    def test_sizes_with_a_decimal_and_in_bytes(self):
        data = member("a") + eot()
        cases = [(("-b", "1"), ("1536", "1.5KiB")), (("--record-size=512",), ("1536", "1.5KiB"))]
        for options, expected in cases:
            with self.subTest(options=options):
                r = self.list_file(data, "--totals", *options)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.totals(r)[:2], expected)

    def test_rate_is_a_size_or_unknown(self):
        r = self.list_file(archive(member("a", "x"), eot()), "--totals")
        rate = self.totals(r)[2]
        self.assertRegex(rate, r"\A(\?|\d+(\.\d)?[KMGTPEZY]iB|\d+B)\Z")


if __name__ == "__main__":
    unittest.main()
