"""Multi-volume archives: writing and reading across volumes, continuation
headers, volume labels, the volume menu, the info script and the volume-number
file."""

import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import time
import unittest

from pelktest import (BLOCK, PELK, PelkTestCase, archive, diag, eot, header, is_root, member,
                      run)

REC = 20 * BLOCK
FATAL = "Error is not recoverable: exiting now"
PROMPT = "\aPrepare volume #%d for `%s' and hit return: "
HELP = (" n name        Give a new file name for the next (and subsequent) volume(s)\n"
        " q             Abort pelk\n"
        " y or newline  Continue operation\n")

# 25000 bytes span three volumes of one record; 12000 bytes span two.
TREE = {
    "d": {
        "big": bytes(range(256)) * 97 + b"tail-of-big",
        "mid": os.urandom(12000),
        "small": b"small\n",
        "empty": b"",
    }
}


def names(prefix, count):
    args = []
    for i in range(1, count + 1):
        args += ["-f", "%s%d" % (prefix, i)]
    return args


class MultiVolumeCase(PelkTestCase):
    def make(self, fmt="kuv", extra=(), count=12, prefix="v"):
        """Creates the tree's archive over volumes v1, v2, ...; returns the
        volume names used."""
        self.tree(TREE)
        r = self.run_pelk("-cM", "-L", "10", "-H", fmt, *extra, *names(prefix, count), "d")
        self.assertRun(r, 0, err="")
        used = [p for p in ("%s%d" % (prefix, i) for i in range(1, count + 1)) if os.path.exists(self.path(p))]
        return used

    def volume_args(self, used, prefix=""):
        args = []
        for name in used:
            args += ["-f", prefix + name]
        return args

    def assertSameTree(self, root):
        for name, data in TREE["d"].items():
            with open(os.path.join(root, "d", name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(sorted(os.listdir(os.path.join(root, "d"))), sorted(TREE["d"]))

    def volume_bytes(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class RoundTripTest(MultiVolumeCase):
    def test_round_trip_in_every_format(self):
        for fmt in ("kuv", "oldkuv", "posix"):
            for label in (None, "ARCH"):
                with self.subTest(fmt=fmt, label=label):
                    shutil.rmtree(self.dir)
                    os.makedirs(self.dir)
                    extra = ["-V", label] if label else []
                    used = self.make(fmt, extra, count=14)
                    self.assertGreater(len(used), 4)
                    # -L 10 with 20-block records: every volume but the last
                    # holds exactly one record.
                    for name in used:
                        self.assertEqual(os.path.getsize(self.path(name)), REC, name)
                    vols = self.volume_args(used)

                    r = self.run_pelk("-tM", *extra, *vols)
                    self.assertRun(r, 0, err="")
                    listed = r.stdout.splitlines()
                    if label:
                        self.assertEqual(listed.pop(0), "ARCH Volume 1")
                    self.assertEqual(sorted(listed), sorted(["d/"] + ["d/" + n for n in TREE["d"]]))

                    os.makedirs(self.path("out"))
                    r = self.run_pelk("-xM", *self.volume_args(used, "../"), cwd=self.path("out"))
                    self.assertRun(r, 0, err="")
                    self.assertSameTree(self.path("out"))

                    r = self.run_pelk("-dM", *vols)
                    self.assertRun(r, 0, out="", err="")

    def test_continuation_headers_describe_the_cut_member(self):
        # kuv: the second volume starts with the label and an 'M' header
        # whose size plus offset is the member's size.
        used = self.make("kuv", ["-V", "ARCH"])
        for i, name in enumerate(used[1:], start=2):
            data = self.volume_bytes(name)
            self.assertEqual(data[156:157], b"V")
            self.assertEqual(data[:data.index(b"\0")], b"ARCH Volume %d" % i)
            second = data[BLOCK:2 * BLOCK]
            if second[156:157] != b"M":
                continue
            cut = second[:second.index(b"\0")].decode()
            size = int(second[124:136].strip(b"\0 "), 8)
            offset = int(second[369:381].strip(b"\0 "), 8)
            self.assertEqual(size + offset, len(TREE["d"][cut[2:]]))
        r = self.run_pelk("-tv", "-f", used[1])
        self.assertIn("--Continued at byte", r.stdout)

    def test_posix_volumes_carry_volume_records_and_a_chunk_header(self):
        used = self.make("posix", ["-V", "ARCH"])
        data = self.volume_bytes(used[1])
        self.assertEqual(data[156:157], b"g")
        self.assertIn(b"KUV.volume.label=ARCH Volume 2\n", data[BLOCK:2 * BLOCK])
        if b"KUV.volume.filename=" in data[BLOCK:2 * BLOCK]:
            chunk = data[2 * BLOCK:3 * BLOCK]
            self.assertIn(b"/KUVFileParts.", chunk[:100])
            self.assertEqual(chunk[156:157], b"0")

    def test_member_cut_at_every_block_of_a_record(self):
        # Volume changes fall at every offset inside members, at member
        # boundaries and inside the end-of-archive blocks; tiny records
        # make a preamble spill over into the next record.
        self.tree({"t": {"f%d" % i: os.urandom(i * 700 % 9000) for i in range(14)}})
        script = self.write("next", 'echo "$DIR"v$PELK_VOLUME >&$PELK_FD\n')
        for fmt in ("kuv", "oldkuv", "posix"):
            for blocking, length in (("1", "3"), ("3", "4"), ("20", "11")):
                with self.subTest(fmt=fmt, blocking=blocking, length=length):
                    for f in os.listdir(self.dir):
                        if f.startswith("v"):
                            os.unlink(self.path(f))
                    shutil.rmtree(self.path("out"), ignore_errors=True)
                    r = self.run_pelk("-cM", "-b", blocking, "-L", length, "-H", fmt, "-V", "L",
                                      "-F", "sh " + script, "-f", "v1", "t")
                    self.assertRun(r, 0, err="")
                    os.makedirs(self.path("out"))
                    r = self.run_pelk("-xM", "-b", blocking, "-F", "sh " + script, "-f", "../v1",
                                      cwd=self.path("out"), env={"DIR": "../"})
                    self.assertRun(r, 0, err="")
                    for name in os.listdir(self.path("t")):
                        with open(self.path("t", name), "rb") as a, open(self.path("out", "t", name), "rb") as b:
                            self.assertEqual(a.read(), b.read(), name)

    def test_several_names_are_used_in_turn_then_asked_for(self):
        self.tree(TREE)
        answers = "".join("n v%d\n" % i for i in range(4, 12))
        r = self.run_pelk("-cM", "-L", "10", "-f", "v1", "-f", "v2", "-f", "v3", "d", stdin=answers, timeout=30)
        self.assertEqual(r.status, 0, r)
        # The fourth volume is asked for under the first name, the next ones
        # under the names in turn, as replaced by the answers.
        prompts = [PROMPT % (i, "v%d" % (i - 3)) for i in range(4, 12)]
        asked = r.stderr.count("Prepare volume")
        self.assertGreater(asked, 1)
        self.assertEqual(r.stderr, "".join(prompts[:asked]))


class MemberKindsTest(MultiVolumeCase):
    def test_sparse_members_cut_inside_their_maps_and_data(self):
        # Many regions: the kuv map runs into extension blocks, the posix
        # map fills blocks of the stored data; tiny volumes cut both.
        with open(self.path("sp"), "wb") as f:
            for i in range(70):
                f.seek(i * 20000)
                f.write(bytes([i + 1]) * 100)
            f.truncate(2000000)
        self.write("small", "x")
        script = self.write("next", 'echo "$DIR"v$PELK_VOLUME >&$PELK_FD\n')
        for fmt in ("kuv", "posix"):
            for blocking, length in (("1", "2"), ("2", "4"), ("4", "7")):
                with self.subTest(fmt=fmt, blocking=blocking, length=length):
                    for f in os.listdir(self.dir):
                        if f.startswith("v"):
                            os.unlink(self.path(f))
                    shutil.rmtree(self.path("out"), ignore_errors=True)
                    common = ["-M", "-b", blocking, "-F", "sh " + script]
                    self.assertRun(self.run_pelk("-c", "-S", "-L", length, "-H", fmt, *common, "-f", "v1",
                                                 "small", "sp"), 0, err="")
                    os.makedirs(self.path("out"))
                    r = self.run_pelk("-x", *common, "-f", "../v1", cwd=self.path("out"), env={"DIR": "../"})
                    self.assertRun(r, 0, err="")
                    with open(self.path("sp"), "rb") as a, open(self.path("out", "sp"), "rb") as b:
                        self.assertEqual(a.read(), b.read())
                    self.assertRun(self.run_pelk("-d", *common, "-f", "v1"), 0, out="", err="")
                    self.assertRun(self.run_pelk("-t", *common, "-f", "v1"), 0, out="small\nsp\n", err="")

    def test_appending_goes_on_after_the_last_volume(self):
        used = self.make("kuv", count=12)
        self.write("new", "appended\n")
        vols = names("v", 12)
        self.assertRun(self.run_pelk("-rM", "-L", "10", *vols, "new"), 0, err="")
        r = self.run_pelk("-tM", *vols)
        self.assertRun(r, 0, err="")
        self.assertEqual(r.stdout.splitlines()[-1], "new")
        self.assertEqual(len([v for v in os.listdir(self.dir) if v.startswith("v")]), len(used))


class MenuTest(MultiVolumeCase):
    def make_set(self):
        self.tree(TREE)
        r = self.run_pelk("-cM", "-L", "10", *names("v", 12), "d")
        self.assertRun(r, 0, err="")
        self.count = len([f for f in os.listdir(self.dir) if f.startswith("v")])
        self.assertGreater(self.count, 3)

    def test_answers_on_standard_input(self):
        self.make_set()
        last = "v%d" % self.count
        rest = names("v", self.count - 1)
        cases = [
            # (answers, expected status, expected stderr after the first prompt)
            ("n %s\n" % last, 0, ""),
            ("n \t%s\n" % last, 0, ""),
            ("?\nn %s\n" % last, 0, HELP + " !             Spawn a subshell\n ?             Print this list\n"
             + PROMPT % (self.count, "v1")),
            ("n\nn %s\n" % last, 0, "File name not specified. Try again.\n" + PROMPT % (self.count, "v1")),
            ("x\nn %s\n" % last, 0, "Invalid input. Type ? for help.\n" + PROMPT % (self.count, "v1")),
            ("q\n", 2, diag("No new volume; exiting.\n", FATAL)),
            ("", 2, diag("EOF where user reply was expected", FATAL)),
            # The same name again: the first volume does not continue the
            # member, so it is refused and asked for again.
            ("y\n", 2, None),
            ("\n", 2, None),
        ]
        for answers, status, err in cases:
            with self.subTest(answers=answers):
                r = self.run_pelk("-tM", *rest, stdin=answers, timeout=30)
                self.assertEqual(r.status, status, r)
                self.assertTrue(r.stderr.startswith(PROMPT % (self.count, "v1")), r)
                tail = r.stderr[len(PROMPT % (self.count, "v1")):]
                if err is not None:
                    self.assertEqual(tail, err)
                else:
                    self.assertIn("is not continued on this volume", tail)
                    self.assertTrue(tail.endswith(diag("EOF where user reply was expected", FATAL)), tail)
                if status == 0:
                    self.assertIn("d/big", r.stdout)

    def test_subshell_and_restrict(self):
        self.make_set()
        last = "v%d" % self.count
        rest = names("v", self.count - 1)
        r = self.run_pelk("-tM", *rest, stdin="!\nn %s\n" % last, env={"SHELL": "/bin/true"}, timeout=30)
        self.assertRun(r, 0)
        self.assertEqual(r.stderr, (PROMPT % (self.count, "v1")) * 2)
        r = self.run_pelk("-tM", "--restrict", *rest, stdin="?\n!\nn %s\n" % last, timeout=30)
        self.assertRun(r, 0)
        self.assertEqual(r.stderr, PROMPT % (self.count, "v1") + HELP + " ?             Print this list\n"
                         + PROMPT % (self.count, "v1") + "Invalid input. Type ? for help.\n"
                         + PROMPT % (self.count, "v1"))

    def test_writing_warns_that_the_archive_is_incomplete(self):
        self.tree(TREE)
        r = self.run_pelk("-cM", "-L", "10", "-f", "v1", "-f", "v2", "d", stdin="q\n", timeout=30)
        self.assertRun(r, 2, err=PROMPT % (3, "v1") + diag("No new volume; exiting.\n",
                                                           "WARNING: Archive is incomplete", FATAL))

    def test_a_written_volume_is_not_written_over(self):
        self.tree(TREE)
        answers = "y\n" + "".join("n v%d\n" % i for i in range(2, 12))
        r = self.run_pelk("-cM", "-L", "10", "-f", "v1", "d", stdin=answers, timeout=30)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.stderr.startswith(PROMPT % (2, "v1") + diag("v1: Holds an earlier volume of this archive; "
                                                                       "not written over") + PROMPT % (2, "v1")), r)
        used = [v for v in ("v%d" % i for i in range(1, 12)) if os.path.exists(self.path(v))]
        os.makedirs(self.path("out"))
        r = self.run_pelk("-xM", *self.volume_args(used, "../"), cwd=self.path("out"))
        self.assertRun(r, 0, err="")
        self.assertSameTree(self.path("out"))

    def test_volume_that_cannot_be_opened_is_asked_for_again(self):
        self.make_set()
        last = "v%d" % self.count
        r = self.run_pelk("-tM", *names("v", self.count - 1), stdin="n nothere\nn %s\n" % last, timeout=30)
        self.assertRun(r, 0)
        self.assertEqual(r.stderr, PROMPT % (self.count, "v1")
                         + diag("nothere: Warning: Cannot open: No such file or directory")
                         + PROMPT % (self.count, "nothere"))


class TerminalTest(MultiVolumeCase):
    """An archive on standard input takes the answers from the terminal."""

    def spawn(self, args, stdin_path, env=None):
        self.log = ""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.dir)
                data = os.open(stdin_path, os.O_RDONLY)
                os.dup2(data, 0)
                full_env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TZ": "UTC"}
                full_env.update(env or {})
                os.execve(PELK, [PELK] + args, full_env)
            finally:
                os._exit(127)
        return pid, fd

    def read_until(self, fd, text, seen):
        deadline = time.monotonic() + 20
        while text not in seen[0]:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "timed out waiting for %r in %r" % (text, seen[0]))
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            self.assertTrue(chunk, "output ended before %r: %r" % (text, seen[0]))
            seen[0] += chunk.decode("utf-8", "replace")
            self.log += chunk.decode("utf-8", "replace")
        at = seen[0].index(text) + len(text)
        seen[0] = seen[0][at:]

    def finish(self, pid, fd):
        out = ""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk.decode("utf-8", "replace")
            else:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    os.close(fd)
                    return os.waitstatus_to_exitcode(status), out
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), out

    def test_every_answer_through_the_terminal(self):
        self.tree(TREE)
        r = self.run_pelk("-cM", "-L", "10", *names("v", 12), "d")
        self.assertRun(r, 0)
        pid, fd = self.spawn(["-tM", "-f", "-"], self.path("v1"), env={"SHELL": "/bin/true"})
        seen = [""]
        prompt = "Prepare volume #2 for `-' and hit return: "
        for answer in ("?", "x", "n ", "!", "y", "", "n v2"):
            self.read_until(fd, prompt, seen)
            os.write(fd, answer.encode() + b"\n")
        # The later volumes come on asking again.
        for i in range(3, 13):
            if not os.path.exists(self.path("v%d" % i)):
                break
            self.read_until(fd, "Prepare volume #%d for `v%d' and hit return: " % (i, i - 1), seen)
            os.write(fd, b"n v%d\n" % i)
        status, out = self.finish(pid, fd)
        self.assertEqual(status, 0, seen[0] + out)
        text = self.log + out
        self.assertIn("d/big", text)
        self.assertIn("d/mid", text)

    def test_answers_come_from_the_terminal_once_standard_input_is_a_volume(self):
        self.tree(TREE)
        self.assertRun(self.run_pelk("-cM", "-L", "10", *names("v", 12), "d"), 0)
        pid, fd = self.spawn(["-tM", "-f", "v1", "-f", "-"], self.path("v2"))
        seen = [""]
        self.read_until(fd, "Prepare volume #3 for `v1' and hit return: ", seen)
        os.write(fd, b"n v3\n")
        for i in range(4, 13):
            if not os.path.exists(self.path("v%d" % i)):
                break
            self.read_until(fd, "Prepare volume #%d for `" % i, seen)
            os.write(fd, b"n v%d\n" % i)
        status, out = self.finish(pid, fd)
        self.assertEqual(status, 0, self.log + out)
        self.assertIn("d/mid", self.log + out)

    def test_quit_through_the_terminal(self):
        self.tree(TREE)
        self.assertRun(self.run_pelk("-cM", "-L", "10", *names("v", 12), "d"), 0)
        pid, fd = self.spawn(["-tM", "-f", "-"], self.path("v1"))
        seen = [""]
        self.read_until(fd, "Prepare volume #2 for `-' and hit return: ", seen)
        os.write(fd, b"q\n")
        status, out = self.finish(pid, fd)
        self.assertEqual(status, 2)
        self.assertIn("No new volume; exiting.", seen[0] + out)

    def test_no_terminal_is_the_end_of_input(self):
        self.tree(TREE)
        self.assertRun(self.run_pelk("-cM", "-L", "10", *names("v", 12), "d"), 0)
        with open(self.path("v1"), "rb") as f:
            proc = subprocess.run([PELK, "-tM", "-f", "-"], stdin=f, capture_output=True, cwd=self.dir,
                                  start_new_session=True, timeout=30, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        self.assertEqual(proc.returncode, 2)
        err = proc.stderr.decode()
        self.assertIn("/dev/tty: Cannot open", err)
        self.assertTrue(err.endswith(diag("EOF where user reply was expected", FATAL)), err)


class InfoScriptTest(MultiVolumeCase):
    def test_script_names_the_next_volume_and_sees_its_environment(self):
        self.tree(TREE)
        script = self.write("next", 'echo "$PELK_VERSION|$PELK_ARCHIVE|$PELK_VOLUME|$PELK_BLOCKING_FACTOR|'
                            '$PELK_SUBCOMMAND|$PELK_FORMAT" >> log\n'
                            'echo vol$PELK_VOLUME >&$PELK_FD\n')
        r = self.run_pelk("-c", "-L", "10", "-F", "sh " + script, "-H", "posix", "-f", "vol1", "d")
        self.assertRun(r, 0, err="")
        with open(self.path("log")) as f:
            lines = f.read().splitlines()
        self.assertGreater(len(lines), 2)
        version = lines[0].split("|")[0]
        self.assertTrue(version)
        for i, line in enumerate(lines, start=2):
            self.assertEqual(line, "%s|vol%d|%d|20|-c|posix" % (version, i - 1, i))
        os.unlink(self.path("log"))
        os.makedirs(self.path("out"))
        for i in range(1, len(lines) + 2):
            os.symlink("../vol%d" % i, self.path("out", "vol%d" % i))
        r = self.run_pelk("-x", "-F", "sh ../next", "-f", "vol1", cwd=self.path("out"))
        self.assertRun(r, 0, err="")
        self.assertSameTree(self.path("out"))

    def test_script_that_prints_nothing_keeps_the_name(self):
        # The script loads the next volume under the same name, as a tape
        # changer does.
        self.make("kuv", count=12)
        os.symlink("v1", self.path("cur"))
        r = self.run_pelk("-tM", "-F", "rm cur && ln -s v$PELK_VOLUME cur", "-f", "cur")
        self.assertRun(r, 0, err="")
        self.assertEqual(sorted(r.stdout.split()), sorted(["d/"] + ["d/" + n for n in TREE["d"]]))

    def test_script_that_keeps_naming_a_wrong_volume_gives_up(self):
        self.make("kuv", count=12)
        r = self.run_pelk("-tM", "-F", "echo v1 >&$PELK_FD", "-f", "v1", timeout=60)
        self.assertEqual(r.status, 2, r)
        self.assertTrue(r.stderr.endswith(diag("`echo v1 >&$PELK_FD' named no usable volume #2 in 100 tries",
                                               FATAL)), r.stderr[-300:])
        self.assertEqual(r.stderr.count("is not continued on this volume"), 100)

    def test_failing_script_is_fatal(self):
        self.tree(TREE)
        r = self.run_pelk("-c", "-L", "10", "-F", "exit 1", "-f", "a", "d")
        self.assertRun(r, 2, err=diag("`exit 1' command failed", FATAL))


class VolumeNumberFileTest(MultiVolumeCase):
    def test_number_is_read_and_written_back(self):
        self.tree(TREE)
        self.write("volno", "5\n")
        answers = "".join("n v%d\n" % i for i in range(2, 12))
        r = self.run_pelk("-c", "-L", "10", "--volno-file", "volno", "-f", "v1", "d", stdin=answers, timeout=30)
        self.assertEqual(r.status, 0, r)
        changes = r.stderr.count("Prepare volume")
        self.assertGreater(changes, 2)
        self.assertEqual(r.stderr, "".join(PROMPT % (5 + i, "v%d" % i) for i in range(1, changes + 1)))
        with open(self.path("volno")) as f:
            self.assertEqual(f.read(), "%d\n" % (5 + changes))

    def test_invalid_and_overflowing_numbers(self):
        self.tree(TREE)
        for text, err in (("x\n", "volno: contains invalid volume number"),
                          ("-3\n", "volno: contains invalid volume number"),
                          ("2147483647\n", "Volume number overflow")):
            with self.subTest(text=text):
                self.write("volno", text)
                r = self.run_pelk("-cM", "-L", "10", "--volno-file", "volno", "-f", "a", "-f", "b", "d")
                self.assertEqual(r.status, 2)
                self.assertTrue(r.stderr.endswith(diag(err, FATAL)), r)

    def test_missing_file_is_created(self):
        self.tree({"f": "x"})
        r = self.run_pelk("-c", "--volno-file", "volno", "-f", "a", "f")
        self.assertRun(r, 0, err="")
        with open(self.path("volno")) as f:
            self.assertEqual(f.read(), "1\n")


class WrongVolumeTest(MultiVolumeCase):
    def test_out_of_sequence_and_unrelated_volumes_are_refused(self):
        used = self.make("kuv", count=12)
        self.assertGreater(len(used), 3)
        # Offering the second volume again where the third belongs.
        vols = ["-f", "v1", "-f", "v2", "-f", "v2"] + self.volume_args(used[2:])
        r = self.run_pelk("-tM", *vols)
        self.assertRun(r, 0)
        self.assertRegex(r.stderr, r"^%s: (This volume is out of sequence \(\d+ - \d+ != \d+\)|`d/\w+' is not "
                         r"continued on this volume)\n$" % PELK)
        # A volume from another archive.
        self.write("other", archive(member("other", b"x" * 100), eot()))
        vols = ["-f", "v1", "-f", "other"] + self.volume_args(used[1:])
        r = self.run_pelk("-tM", *vols)
        self.assertRun(r, 0)
        self.assertRegex(r.stderr, r"is not continued on this volume\n$")

    def test_wrong_size_and_offset_are_refused(self):
        # A hand-made set: the member "f" of 30 blocks is cut after 10.
        data = bytes(range(256)) * 60
        first = header(name="f", size=len(data)) + data[:19 * BLOCK]
        with open(self.path("a"), "wb") as f:
            f.write(first)
        rest = data[19 * BLOCK:]

        def cont(size, offset):
            return archive(header(name="f", typeflag="M", size=size, offset=offset, mode=0, uid=0, gid=0,
                                  mtime=0, uname="", gname="") + rest, eot())

        cases = [
            (cont(len(rest), 19 * BLOCK + 1), "`f' is the wrong size (15360 != 5632 + 9729)"),
            (cont(len(rest) - BLOCK, 20 * BLOCK), "This volume is out of sequence (15360 - 5632 != 10240)"),
        ]
        with open(self.path("good"), "wb") as f:
            f.write(cont(len(rest), 19 * BLOCK))
        for volume, warning in cases:
            with self.subTest(warning=warning):
                with open(self.path("b"), "wb") as f:
                    f.write(volume)
                r = self.run_pelk("-xM", "-f", "a", "-f", "b", "-f", "good")
                self.assertRun(r, 0, err=diag(warning))
                with open(self.path("f"), "rb") as f:
                    self.assertEqual(f.read(), data)
                os.unlink(self.path("f"))


    def test_volume_continuing_a_member_between_members_is_refused(self):
        # The first volume ends right after a whole member; a volume that
        # goes on with the middle of another member belongs elsewhere.
        with open(self.path("a"), "wb") as f:
            f.write(member("g", b"g" * (19 * BLOCK)))
        with open(self.path("b"), "wb") as f:
            f.write(archive(header(name="f", typeflag="M", size=BLOCK, offset=BLOCK), b"f" * BLOCK, eot()))
        with open(self.path("c"), "wb") as f:
            f.write(archive(member("h", b"h"), eot()))
        r = self.run_pelk("-tM", "-f", "a", "-f", "b", "-f", "c")
        self.assertRun(r, 0, out="g\nh\n", err=diag("This volume is out of sequence: it continues `f'"))


class LongNameTest(MultiVolumeCase):
    def test_truncated_names_in_continuation_headers(self):
        for length, warned in ((100, False), (120, True)):
            with self.subTest(length=length):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                name = "n" * length
                self.write(name, os.urandom(3 * REC))
                r = self.run_pelk("-cM", "-L", "10", *names("v", 8), name)
                warning = diag("%s: file name too long to be stored in a KUV multivolume header, truncated" % name)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.stderr, warning * r.stderr.count("truncated") if warned else "")
                if warned:
                    self.assertGreater(r.stderr.count("truncated"), 0)
                used = [v for v in names("v", 8)[1::2] if os.path.exists(self.path(v))]
                os.makedirs(self.path("out"))
                r = self.run_pelk("-xM", *[x for v in used for x in ("-f", "../" + v)], cwd=self.path("out"))
                self.assertEqual(r.status, 0, r)
                possibly = diag("`%s' is possibly continued on this volume: header contains truncated name" % name)
                if warned:
                    self.assertEqual(r.stderr, possibly * (len(used) - 1))
                else:
                    self.assertEqual(r.stderr, "")
                with open(self.path(name), "rb") as a, open(self.path("out", name), "rb") as b:
                    self.assertEqual(a.read(), b.read())


class LabelTest(MultiVolumeCase):
    def test_label_matching_both_ways(self):
        self.write("f", "x")
        cases = [
            # (label written, -M when writing, pattern, -M when reading, matches)
            ("ARCH", True, "ARCH", True, True),
            ("ARCH", True, "ARCH", False, False),
            ("ARCH", True, "ARCH*", False, True),
            ("ARCH", False, "ARCH", False, True),
            ("A*", True, "ABC", True, True),
            ("A*", True, "XYZ", True, False),
            ("ARCH", False, "ARCH Volume 1", True, False),
        ]
        for label, mv_write, pattern, mv_read, matches in cases:
            for fmt in ("kuv", "posix"):
                with self.subTest(label=label, pattern=pattern, mv_read=mv_read, fmt=fmt):
                    opts = ["-M"] if mv_write else []
                    self.assertRun(self.run_pelk("-c", *opts, "-H", fmt, "-V", label, "-f", "a", "f"), 0)
                    written = label + (" Volume 1" if mv_write else "")
                    r = self.run_pelk("-t", *(["-M"] if mv_read else []), "-V", pattern, "-f", "a")
                    if matches:
                        self.assertRun(r, 0, out=written + "\nf\n", err="")
                    else:
                        self.assertRun(r, 2, out="", err=diag("Volume `%s' does not match `%s'" % (written, pattern),
                                                              FATAL))

    def test_unlabeled_archive(self):
        self.write("f", "x")
        self.assertRun(self.run_pelk("-cf", "a", "f"), 0)
        r = self.run_pelk("-t", "-V", "X", "-f", "a")
        self.assertRun(r, 2, err=diag("Archive not labeled to match `X'", FATAL))

    def test_test_label_drops_the_volume_suffix_with_multi_volume(self):
        self.write("f", "x")
        self.assertRun(self.run_pelk("-cM", "-V", "ARCH", "-f", "a", "f"), 0)
        self.assertRun(self.run_pelk("--test-label", "-f", "a"), 0, out="ARCH Volume 1\n")
        self.assertRun(self.run_pelk("--test-label", "-M", "-f", "a", "ARCH"), 0, out="", err="")
        r = self.run_pelk("--test-label", "-f", "a", "ARCH")
        self.assertEqual(r.status, 2)

    def test_later_labels_and_listing(self):
        used = self.make("kuv", ["-V", "ARCH"])
        r = self.run_pelk("-tvM", "-V", "ARCH", *self.volume_args(used))
        self.assertRun(r, 0, err="")
        self.assertEqual(r.stdout.count("--Volume Header--"), 1)


class DeviceFailureTest(MultiVolumeCase):
    def test_volume_too_short_for_its_preamble_is_fatal(self):
        # One-block records, volumes of two blocks: the label and the
        # continuation header fill every volume, and nothing would ever
        # get further.
        self.write("f", os.urandom(4 * BLOCK))
        r = self.run_pelk("-cM", "-b", "1", "-L", "1", "-V", "L", *names("v", 12), "f")
        self.assertEqual(r.status, 2, r)
        self.assertRegex(r.stderr, r"v\d+: Cannot write: No space left on device\n%s$" % diag(FATAL).replace(".", r"\."))
        self.assertFalse(os.path.exists(self.path("v12")))

    def test_full_first_volume_loses_nothing(self):
        self.tree(TREE)
        r = self.run_pelk("-cM", "-f", "/dev/full", "-f", "v2", "d")
        self.assertRun(r, 0, err="")
        os.makedirs(self.path("out"))
        self.assertRun(self.run_pelk("-x", "-f", "../v2", cwd=self.path("out")), 0, err="")
        self.assertSameTree(self.path("out"))

    def create_with_file_size_limit(self, limit):
        """Creates over v1, v2, ... with every file limited to limit bytes, so
        that the write that reaches the limit is short."""
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        self.tree(TREE)
        args = [PELK, "-cM", *names("v", 12), "d"]
        return subprocess.run(args, cwd=self.dir, capture_output=True, timeout=60, preexec_fn=limited,
                              env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})

    def test_short_writes_keep_the_rest_of_the_record(self):
        # 25600 bytes: two records and half of the third reach each volume.
        proc = self.create_with_file_size_limit(25600)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        used = [v for v in ("v%d" % i for i in range(1, 13)) if os.path.exists(self.path(v))]
        self.assertGreater(len(used), 1)
        for name in used[:-1]:
            self.assertEqual(os.path.getsize(self.path(name)), 25600)
        os.makedirs(self.path("out"))
        r = self.run_pelk("-xM", *self.volume_args(used, "../"), cwd=self.path("out"))
        self.assertRun(r, 0, err="")
        self.assertSameTree(self.path("out"))
        self.assertRun(self.run_pelk("-dM", *self.volume_args(used)), 0, out="", err="")

    def test_short_write_inside_a_block(self):
        proc = self.create_with_file_size_limit(25000)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stderr.decode(), diag("write did not end on a block boundary",
                                                    "v1: Wrote only 4520 of 10240 bytes: File too large", FATAL))

    @unittest.skipUnless(is_root() and shutil.which("unshare"), "needs root and unshare to mount a tmpfs")
    def test_short_writes_on_a_full_file_system(self):
        # The first volume lives on a tmpfs of 32 KiB: the write that fills
        # it is short or fails, and the rest goes to the second volume.
        self.tree(TREE)
        os.makedirs(self.path("small"))
        script = ("mount -t tmpfs -o size=32k tmpfs small && "
                  "%s -cM -f small/v1 -f v2 d; s=$?; cp small/v1 v1; exit $s" % PELK)
        proc = subprocess.run(["unshare", "-m", "sh", "-c", script], cwd=self.dir, capture_output=True, timeout=60)
        if b"mount" in proc.stderr and not os.path.exists(self.path("v1")):
            self.skipTest("cannot mount a tmpfs here: %r" % proc.stderr)
        self.assertEqual(proc.returncode, 0, proc)
        self.assertEqual(proc.stderr, b"")
        self.assertLess(os.path.getsize(self.path("v1")), 40 * 1024)
        os.makedirs(self.path("out"))
        r = self.run_pelk("-xM", "-f", "../v1", "-f", "../v2", cwd=self.path("out"))
        self.assertRun(r, 0, err="")
        self.assertSameTree(self.path("out"))


class CheckpointTest(MultiVolumeCase):
    def test_count_goes_on_across_volumes(self):
        self.tree(TREE)
        r = self.run_pelk("-cM", "-L", "10", "--checkpoint=1", *names("v", 12), "d")
        self.assertEqual(r.status, 0, r)
        used = len([f for f in os.listdir(self.dir) if f.startswith("v")])
        numbers = [int(line.rsplit(" ", 1)[1]) for line in r.stderr.splitlines()]
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)))
        self.assertGreaterEqual(len(numbers), used)


class OptionTest(PelkTestCase):
    def test_option_checks(self):
        self.write("f", "x")
        usage = "Try `%s --help' or `%s --usage' for more information.\n" % (PELK, PELK)
        cases = [
            (["-cM", "-H", "ustar", "-f", "a", "f"], "KUV features wanted on incompatible archive format"),
            (["-c", "-f", "a", "-f", "b", "f"], "Multiple archive files require `-M' option"),
            (["-cM", "--verify", "-f", "a", "f"], "Cannot verify multi-volume archives"),
            (["-c", "-L", "5", "-b", "40", "-f", "a", "f"], "Volume length cannot be less than record size"),
            (["-cM", "-V", "x" * 82, "-f", "a", "f"], "%s: Volume label is too long (limit is 81 bytes)" % ("x" * 82)),
        ]
        for args, message in cases:
            with self.subTest(args=args[:3]):
                r = self.run_pelk(*args)
                self.assertRun(r, 2, err=diag(message) + usage)


if __name__ == "__main__":
    unittest.main()


class StartDirectoryTest(MultiVolumeCase):
    def test_relative_volume_names_stay_in_the_start_directory_under_C(self):
        # A file in the member tree named like a later volume must survive.
        self.tree({"data": TREE, "out": {}})
        self.write("data/v2", "precious\n")
        r = self.run_pelk("-cM", "-L", "10", "--volno-file", "volno", *names("v", 12), "-C", "data", "d")
        self.assertRun(r, 0, err="")
        with open(self.path("data", "v2")) as f:
            self.assertEqual(f.read(), "precious\n")
        used = [n for n in ("v%d" % i for i in range(1, 13)) if os.path.exists(self.path(n))]
        self.assertGreater(len(used), 2)
        self.assertEqual(sorted(os.listdir(self.path("data"))), ["d", "v2"])
        self.assertTrue(os.path.exists(self.path("volno")))
        r = self.run_pelk("-xM", *self.volume_args(used), "-C", "out")
        self.assertRun(r, 0, out="", err="")
        self.assertSameTree(self.path("out"))
        r = self.run_pelk("-dM", *self.volume_args(used), "-C", "data")
        self.assertRun(r, 0, out="", err="")
