"""The remote tape server driven through pipes with scripted conversations.

Each conversation is sent whole on standard input; since the server answers
every command before it reads the next, its standard output is the exact
sequence of replies and data."""

import errno
import os
import random
import resource
import subprocess
import unittest

from pelktest import PelkTestCase, TAPD


def ok(n=0):
    return b"A%d\n" % n


def err(code, message=None):
    if message is None:
        message = os.strerror(code)
    return b"E%d\n%s\n" % (code, message.encode())


EBADF = err(errno.EBADF)
ENOTTY = err(errno.ENOTTY)


def einval(message):
    return err(errno.EINVAL, message)


def rdonly():
    return b"%d O_RDONLY\n" % os.O_RDONLY


def wronly_creat():
    return b"%d O_WRONLY|O_CREAT\n" % (os.O_WRONLY | os.O_CREAT)


def rdwr_creat():
    return b"%d O_RDWR|O_CREAT\n" % (os.O_RDWR | os.O_CREAT)


class TapdCase(PelkTestCase):
    def talk(self, script, *args, status=0, out=None, **kw):
        """Runs the server on the script; checks status and, when given, the
        exact output; returns the result."""
        if isinstance(script, str):
            script = script.encode()
        result = self.run_tapd(*args, stdin=script, timeout=60, **kw)
        if out is not None:
            self.assertEqual(result.out, out, result)
        self.assertEqual(result.status, status, result)
        return result


class Commands(TapdCase):
    def test_commands_before_open_fail_and_server_goes_on(self):
        # Every command on no device fails with the bad-descriptor error; the
        # write data is still consumed, and "C" without a device ends it.
        self.talk(b"R10\nW3\nabcL0\n0\nI1\n1\nS\nC\nR10\n",
                  out=EBADF * 6)

    def test_session_on_a_regular_file(self):
        data = bytes(range(256)) * 80  # 20480 bytes
        script = (b"Odev\n" + rdwr_creat() +
                  b"W%d\n" % len(data) + data +
                  b"L-10240\n1\n" +     # back one record from the end
                  b"R100\n" +
                  b"L0\n2\n" +
                  b"R10\n" +            # at end of file
                  b"L5\nSEEK_SET\n" +
                  b"R3\n" +
                  b"S\n" +
                  b"I1\n-1\n" +
                  b"C\n")
        self.talk(script, out=(ok() + ok(len(data)) + ok(10240) + ok(100) + data[10240:10340] +
                               ok(len(data)) + ok(0) + ok(5) + ok(3) + data[5:8] +
                               ENOTTY + ENOTTY + ok()))
        with open(self.path("dev"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_read_larger_than_any_before(self):
        data = os.urandom(70000)
        self.write("dev", data)
        self.talk(b"Odev\n" + rdonly() + b"R1\nR100000\nR100000\nC\n",
                  out=ok() + ok(1) + data[:1] + ok(69999) + data[1:] + ok(0) + ok())

    def test_write_whose_data_stops_early(self):
        self.talk(b"Odev\n" + wronly_creat() + b"W10\nabc",
                  out=ok() + err(errno.EIO, "Premature eof") + ok())

    def test_write_to_a_full_device_reports_its_error(self):
        self.talk(b"O/dev/full\n%d O_WRONLY\nW4\nabcdC\n" % os.O_WRONLY,
                  out=ok() + err(errno.ENOSPC) + ok())

    def test_write_past_the_file_size_limit_reports_its_error(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))
        data = b"x" * 2000
        self.talk(b"Odev\n" + wronly_creat() + b"W2000\n" + data + b"C\n", preexec_fn=limit,
                  out=ok() + err(errno.EFBIG) + ok())
        self.assertEqual(os.path.getsize(self.path("dev")), 512)

    def test_open_failure_and_reopen(self):
        self.write("a", "first")
        self.write("b", "second")
        self.talk(b"Oa\n" + rdonly() + b"Ob\n" + rdonly() + b"R10\n" +
                  b"Omissing\n" + rdonly() + b"R1\nC\n",
                  out=(ok() + ok() + ok(6) + b"second" + err(errno.ENOENT) + EBADF + EBADF))

    def test_argument_errors(self):
        self.write("dev", "0123456789")
        open_dev = b"Odev\n" + rdonly()
        cases = [
            (b"R", einval("Invalid byte count")),
            (b"R-1", einval("Invalid byte count")),
            (b"R1x", einval("Invalid byte count")),
            (b"R 1", einval("Invalid byte count")),
            (b"R99999999999999999999999", einval("Byte count out of range")),
            (b"R9223372036854775808", einval("Byte count out of range")),
            (b"W1x", einval("Invalid byte count")),
            (b"W99999999999999999999999", einval("Byte count out of range")),
            (b"L1x", einval("Invalid seek offset")),
            (b"L", einval("Invalid seek offset")),
            (b"L+1", einval("Invalid seek offset")),
            (b"L99999999999999999999", einval("Seek offset out of range")),
            (b"L-9223372036854775809", einval("Seek offset out of range")),
            (b"L1\n3", einval("Seek direction out of range")),
            (b"L1\nx", einval("Seek direction out of range")),
            (b"L1\n", einval("Seek direction out of range")),  # an empty line
            (b"L1\n12", einval("Invalid seek direction")),
            (b"L1\nSEEK_", einval("Invalid seek direction")),
            (b"L1\nSETX", einval("Invalid seek direction")),
            (b"L1\nSEEK_SET ", einval("Invalid seek direction")),
            (b"L1\nset", einval("Invalid seek direction")),
            (b"Ix", einval("Invalid operation code")),
            (b"I-1", einval("Invalid operation code")),
            (b"I99999", einval("Invalid operation code")),
            (b"I1\n1x", einval("Invalid byte count")),
            (b"I1\n99999999999", einval("Byte count out of range")),
            (b"S1", einval("Unexpected arguments")),
            (b"S ", einval("Unexpected arguments")),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                # The device stays usable after the rejected command.
                self.talk(open_dev + line + b"\nR2\nC\n", out=ok() + reply + ok(2) + b"01" + ok())

    def test_seek_directions(self):
        self.write("dev", "0123456789")
        for direction, where in [(b"0", 3), (b"1", 5), (b"2", 13), (b"SET", 3), (b"SEEK_CUR", 5),
                                 (b"CUR", 5), (b"END", 13), (b"SEEK_END", 13)]:
            with self.subTest(direction=direction):
                self.talk(b"Odev\n" + rdonly() + b"R2\nL3\n" + direction + b"\nC\n",
                          out=ok() + ok(2) + b"01" + ok(where) + ok())

    def test_seek_before_start_is_a_system_error(self):
        self.write("dev", "0123456789")
        self.talk(b"Odev\n" + rdonly() + b"L-1\n0\nC\n", out=ok() + err(errno.EINVAL) + ok())

    def test_rejected_argument_leaves_the_next_line_to_be_read_as_a_command(self):
        self.write("dev", "0123456789")
        open_dev = b"Odev\n" + rdonly()
        cases = [
            (b"Lx\n0\n", einval("Invalid seek offset")),
            (b"Ix\n1\n", einval("Invalid operation code")),
            (b"Wx\n0123\n", einval("Invalid byte count")),
        ]
        for script, reply in cases:
            with self.subTest(script=script):
                self.talk(open_dev + script + b"R2\n", status=1,
                          out=ok() + reply + einval("Garbage command"))
        # A rejected count whose data happens to look like a command.
        self.talk(open_dev + b"Wx\nR2\n", out=ok() + einval("Invalid byte count") + ok(2) + b"01" +
                  ok())

    def test_garbage_and_end_of_input(self):
        self.write("dev", "x")
        cases = [
            # (script, status, output)
            (b"X\nR1\n", 1, einval("Garbage command")),
            (b"\nR1\n", 1, einval("Garbage command")),
            (b"Odev\n" + rdonly() + b"?\n", 1, ok() + einval("Garbage command")),
            (b"", 0, b""),
            # End of input closes an open device with the reply of "C".
            (b"Odev\n" + rdonly(), 0, ok() + ok()),
            # A final line without a newline is still a command.
            (b"Odev\n" + rdonly() + b"R1", 0, ok() + ok(1) + b"x" + ok()),
            # The flags line never came.
            (b"Odev\n", 1, b""),
            (b"Odev\n" + rdonly() + b"Oother\n", 1, ok()),
            # Input that ends before the second line of a seek or a device
            # operation ends as between commands.
            (b"Odev\n" + rdonly() + b"L1\n", 0, ok() + ok()),
            (b"Odev\n" + rdonly() + b"I1\n", 0, ok() + ok()),
            # The rest of a close line is ignored.
            (b"Odev\n" + rdonly() + b"Cwhatever\nR1\n", 0, ok() + ok()),
        ]
        for script, status, out in cases:
            with self.subTest(script=script):
                self.talk(script, status=status, out=out)

    def test_out_of_memory(self):
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"}
        self.write("dev", "x")
        self.talk(b"Odev\n" + rdonly() + b"R9223372036854775807\nR1\n", status=1, env=env,
                  out=ok() + err(errno.ENOMEM))

    def test_client_that_stops_listening(self):
        # The server stops at the first reply it cannot deliver and closes the
        # device, instead of dying on a signal or going on unheard.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.run([TAPD], input=b"Odev\n" + wronly_creat() + b"W3\nabcR1\nR1\n",
                                  stdout=write_end, stderr=subprocess.PIPE, cwd=self.dir,
                                  timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(proc.returncode, 0, proc)
        with open(self.path("dev"), "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_name_with_nul_is_refused(self):
        self.write("dev", "x")
        self.talk(b"Odev\0junk\n" + rdonly() + b"R1\n", out=err(errno.EINVAL) + EBADF)


class OpenFlags(TapdCase):
    def test_accepted_forms(self):
        # (flags line, creates the file, may write)
        w, c, t, a = os.O_WRONLY, os.O_CREAT, os.O_TRUNC, os.O_APPEND
        cases = [
            (b"%d O_WRONLY|O_CREAT" % (w | c), True, True),
            (b"%d" % (w | c), True, True),
            (b"O_WRONLY|O_CREAT", True, True),
            (b"WRONLY|CREAT", True, True),
            (b"  WRONLY  |  O_CREAT  ", True, True),
            (b"\tO_RDWR\t|\tCREAT", True, True),
            (b"0 O_RDONLY", False, False),
            (b"0", False, False),
            (b"O_RDONLY", False, False),
            (b"RDONLY", False, False),
            (b"%d   O_WRONLY | O_CREAT | O_TRUNC" % (w | c | t), True, True),
            (b"O_WRONLY|%d" % c, True, True),
            (b"%d|O_WRONLY" % c, True, True),
            (b"%d O_WRONLY|O_CREAT|O_APPEND|O_DSYNC|O_EXCL|O_LARGEFILE|O_NOCTTY|O_NONBLOCK|"
             b"O_RSYNC|O_SYNC|O_TRUNC" % (w | c | a), True, True),
        ]
        for line, creates, writes in cases:
            with self.subTest(line=line):
                name = self.path("dev")
                if os.path.exists(name):
                    os.unlink(name)
                if not creates:
                    self.write("dev", "")
                reply_w = ok(1) if writes else EBADF
                self.talk(b"Odev\n" + line + b"\nW1\nzC\n", out=ok() + reply_w + ok())
                self.assertTrue(os.path.exists(name))

    def test_rejected_forms_keep_the_open_device(self):
        self.write("dev", "0123456789")
        cases = [
            b"O_RDONLY O_CREAT",  # two names need "|"
            b"O_RDONLY|",
            b"|O_RDONLY",
            b"O_RDONLY||O_CREAT",
            b"O_CREATE",
            b"O_CREAT_X",
            b"CREAT1",
            b"creat",
            b"O_O_CREAT",
            b"0O_RDONLY",
            b"0 O_RDONLY 1",
            b"-1",
            b"0x10",
            b"99999999999",
            b"O_RDONLY;",
            b"",
        ]
        for line in cases:
            with self.subTest(line=line):
                self.talk(b"Odev\n" + rdonly() + b"Omissing\n" + line + b"\nR2\nC\n",
                          out=ok() + einval("invalid open mode") + ok(2) + b"01" + ok())
        self.assertFalse(os.path.exists(self.path("missing")))


class CommandLine(TapdCase):
    def test_debug_log_at_level_10(self):
        self.write("dev", "abc")
        script = b"Odev\n" + rdonly() + b"R2\nS\nL1\nSEEK_SET\nC\n"
        self.talk(script, "--debug=10", "--debug-file", "log",
                  out=ok() + ok(2) + b"ab" + ENOTTY + ok(1) + ok())
        with open(self.path("log")) as f:
            log = f.read()
        self.assertEqual(log, (
            "C: Odev\n"
            "C: %s\n"
            "S: A0\n"
            "C: R2\n"
            "S: A2\n"
            "C: S\n"
            "S: E25\n"
            "S: %s\n"
            "error: %s\n"
            "C: L1\n"
            "C: SEEK_SET\n"
            "S: A1\n"
            "C: C\n"
            "S: A0\n") % (rdonly().decode().rstrip("\n"), os.strerror(errno.ENOTTY),
                          os.strerror(errno.ENOTTY)))

    def test_debug_levels_and_destinations(self):
        script = b"R1\nX\n"
        level1 = "error: %s\ngarbage input X\nerror: Garbage command\n" % os.strerror(errno.EBADF)
        cases = [
            # (args, log file or None for standard error, expected log)
            (["log"], "log", level1),
            (["--debug-file=log"], "log", level1),
            (["--debug=0", "--debug-file=log"], "log", ""),
            (["--debug=1"], None, level1),
            (["--debug=0x0a"], None, None),
            (["--debug=012"], None, None),
        ]
        for args, logfile, expected in cases:
            with self.subTest(args=args):
                r = self.talk(script, *args, status=1, out=EBADF + einval("Garbage command"))
                if logfile:
                    with open(self.path(logfile)) as f:
                        self.assertEqual(f.read(), expected)
                    self.assertEqual(r.stderr, "")
                elif expected is not None:
                    self.assertEqual(r.stderr, expected)
                else:
                    # Level 10 in either notation shows the command lines.
                    self.assertTrue(r.stderr.startswith("C: R1\nS: E9\n"), r)

    def test_open_without_flags_line_is_logged(self):
        r = self.talk(b"Odev\n", "--debug=1", status=1, out=b"")
        self.assertEqual(r.stderr, "unexpected EOF\n")

    def test_log_escapes_control_bytes(self):
        self.talk(b"\x1b[2J\\\x00x\n", "--debug=10", "--debug-file=log", status=1,
                  out=einval("Garbage command"))
        with open(self.path("log"), "rb") as f:
            log = f.read()
        self.assertEqual(log, b"C: \\033[2J\\\\\\000x\ngarbage input \\033[2J\\\\\\000x\n"
                              b"S: E22\nS: Garbage command\nerror: Garbage command\n")

    def test_command_line_errors(self):
        r = self.run_tapd("a", "b")
        self.assertRun(r, 1, out="", err="%s: too many arguments\n" % TAPD)
        r = self.run_tapd("--debug-file", self.path("no", "such"))
        self.assertRun(r, 1, out="", err="%s: cannot open %s: %s\n" % (
            TAPD, self.path("no", "such"), os.strerror(errno.ENOENT)))
        self.assertFalse(os.path.exists(self.path("b")))
        hint = "Try `%s --help' or `%s --usage' for more information.\n" % (TAPD, TAPD)
        for level in ["abc", "1x", "-1", ""]:
            with self.subTest(level=level):
                r = self.run_tapd("--debug=" + level)
                self.assertRun(r, 64, out="", err="%s: invalid debug level: %s\n%s" % (
                    TAPD, level, hint))

    def test_version(self):
        r = self.run_tapd("--version")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stdout.splitlines()[0], "tapd (KUV pelk) 1.23")


class Randomized(TapdCase):
    """Seeded random conversations: every run ends with status 0 or 1 on its
    own, never by a signal or a hang."""

    NAMES = [b"a", b"b", b"missing"]

    def line(self, rng):
        pick = rng.random()
        numbers = [b"0", b"1", b"-1", b"512", b"10240", b"x", b"", b"99999999999999999999",
                   b"9223372036854775807", b"-9223372036854775808", b"1 ", b"\x00", b"007"]
        if pick < 0.15:
            flags = rng.choice([b"0", b"O_RDONLY", b"O_RDWR|O_CREAT", b"66", b"CREAT|WRONLY",
                                b"O_RDONLY O_RDWR", b"|", b"APPEND | 2", b"", b"O_TRUNC|O_RDWR"])
            return b"O" + rng.choice(self.NAMES) + b"\n" + flags + b"\n"
        if pick < 0.35:
            return b"R" + rng.choice(numbers[:6] + [b"100000"]) + b"\n"
        if pick < 0.55:
            n = rng.choice([0, 1, 100, 10240, 70000])
            data = bytes(rng.choice(b"abc\n") for _ in range(n))
            if rng.random() < 0.1:
                return b"W%d\n" % n + data[: n // 2]
            return b"W%d\n" % n + data
        if pick < 0.7:
            return (b"L" + rng.choice(numbers) + b"\n" +
                    rng.choice([b"0", b"1", b"2", b"3", b"SET", b"SEEK_END", b"NOPE", b""]) + b"\n")
        if pick < 0.8:
            return b"I" + rng.choice(numbers) + b"\n" + rng.choice(numbers) + b"\n"
        if pick < 0.9:
            return rng.choice([b"S\n", b"S1\n"])
        if pick < 0.93:
            return b"C\n"
        return bytes(rng.choice(b"ACEGIKMQ\x00\x1b \n") for _ in range(rng.randint(0, 8))) + b"\n"

    def test_random_conversations(self):
        rng = random.Random(20261220)
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"}
        for i in range(150):
            script = b"".join(self.line(rng) for _ in range(rng.randint(1, 30)))
            with self.subTest(i=i):
                r = self.run_tapd("--debug=10", "--debug-file=log", stdin=script, timeout=60,
                                  env=env)
                self.assertIn(r.status, (0, 1), r)
                # Every reply begins with A or E.
                self.assertTrue(r.out == b"" or r.out[:1] in b"AE", r)


if __name__ == "__main__":
    unittest.main()
