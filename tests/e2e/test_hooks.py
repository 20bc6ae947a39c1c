"""Commands run for the user: --to-command for each extracted regular file,
checkpoint exec= commands."""

import os
import subprocess
import unittest

from pelktest import PelkTestCase, archive, diag, eot, member, pax_header

FAIL = "Exiting with failure status due to previous errors"
T1 = 1000000000

# Writes every PELK_ variable the command sees, sorted, and its standard
# input, into files of the scratch directory named after the member.
DUMP = ('n=$(printf %s "$PELK_FILENAME" | tr / _); '
        'env | grep "^PELK_" | LC_ALL=C sort > "$OUT/$n.env"; cat > "$OUT/$n.data"')


def read_env(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f)


class HookCase(PelkTestCase):
    def extract(self, *parts, args=(), env=None):
        self.write("a.pelk", archive(*parts, eot()))
        os.makedirs(self.path("out"), exist_ok=True)
        os.makedirs(self.path("seen"), exist_ok=True)
        full_env = {"OUT": self.path("seen")}
        full_env.update(env or {})
        return self.run_pelk("-xf", self.path("a.pelk"), *args, cwd=self.path("out"), env=full_env)

    def seen(self):
        return sorted(os.listdir(self.path("seen")))


class ToCommand(HookCase):
    def test_environment_and_data_of_regular_files_only(self):
        big = bytes(range(256)) * 40 + b"tail"  # spans several blocks
        r = self.extract(
            member("d/", typeflag="5", mode=0o755),
            member("d/f", data=big, mode=0o640, uid=12, gid=34, mtime=T1,
                   uname="pelk-nouser", gname="pelk-nogroup"),
            member("d/s", typeflag="2", linkname="f"),
            member("d/h", typeflag="1", linkname="d/f"),
            member("p", typeflag="6"),
            pax_header([("mtime", "1000000000.5"), ("atime", "1000000001.25"),
                        ("ctime", "7"), ("path", "long/name")]),
            member("ignored", data="pax\n", fmt="posix", mode=0o4755, uname="", gname=""),
            # Inherited values are replaced or removed.
            args=("--to-command", DUMP),
            env={"PELK_LINKNAME": "stale", "PELK_MAJOR": "9", "PELK_UNAME": "stale",
                 "PELK_MODE": "stale"})
        self.assertRun(r, 0, out="", err="")
        # Nothing reached the file system; only the two regular files were piped.
        self.assertEqual(os.listdir(self.path("out")), [])
        self.assertEqual(self.seen(), ["d_f.data", "d_f.env", "long_name.data", "long_name.env"])
        with open(self.path("seen", "d_f.data"), "rb") as f:
            self.assertEqual(f.read(), big)
        env = read_env(self.path("seen", "d_f.env"))
        self.assertEqual(env, {
            "PELK_VERSION": "1.23", "PELK_ARCHIVE": self.path("a.pelk"), "PELK_VOLUME": "1",
            "PELK_BLOCKING_FACTOR": "20", "PELK_FORMAT": "kuv", "PELK_FILETYPE": "f",
            "PELK_MODE": "0640", "PELK_FILENAME": "d/f", "PELK_REALNAME": "d/f",
            "PELK_UNAME": "pelk-nouser", "PELK_GNAME": "pelk-nogroup", "PELK_MTIME": str(T1),
            "PELK_ATIME": env["PELK_ATIME"], "PELK_CTIME": env["PELK_CTIME"],
            "PELK_SIZE": str(len(big)), "PELK_UID": "12", "PELK_GID": "34"})
        with open(self.path("seen", "long_name.data"), "rb") as f:
            self.assertEqual(f.read(), b"pax\n")
        env = read_env(self.path("seen", "long_name.env"))
        self.assertEqual((env["PELK_FILENAME"], env["PELK_FORMAT"], env["PELK_MODE"],
                          env["PELK_MTIME"], env["PELK_ATIME"], env["PELK_CTIME"]),
                         ("long/name", "posix", "04755", "1000000000.5", "1000000001.25", "7"))
        for absent in ("PELK_UNAME", "PELK_GNAME", "PELK_LINKNAME", "PELK_MAJOR", "PELK_MINOR",
                       "PELK_CHECKPOINT", "PELK_SUBCOMMAND", "PELK_FD"):
            self.assertNotIn(absent, env)

    def test_how_the_command_ends(self):
        cases = [
            # (command, extra options, status, message for member "f")
            ("cat >/dev/null; exit 3", (), 2, "Child returned status 3"),
            ("cat >/dev/null; exit 3", ("--ignore-command-error",), 0, None),
            ("kill -9 $$", (), 2, "Child terminated on signal 9"),
            ("kill -9 $$", ("--ignore-command-error",), 0, "Child terminated on signal 9"),
            # Stops reading at once: the writes fail, the archiver goes on.
            ("exit 0", (), 0, None),
        ]
        for command, opts, status, message in cases:
            with self.subTest(command=command, opts=opts):
                r = self.extract(member("f", data=b"x" * 300000), member("g", data="after\n"),
                                 args=("--to-command", command, *opts))
                lines = r.stderr.splitlines()
                if message is None:
                    self.assertEqual(r.stderr, "")
                else:
                    # One message per member, naming the child by its process id.
                    self.assertEqual(len([l for l in lines if l.endswith(message)]), 2, r)
                    for line in lines:
                        if line.endswith(message):
                            pid = line[len(diag("")) - 1:-len(message) - 2]
                            self.assertTrue(pid.isdigit(), line)
                    if status == 2:
                        self.assertEqual(lines[-1], diag(FAIL).rstrip("\n"))
                self.assertEqual(r.status, status, r)

    def test_exec_failure_in_child_does_not_stop_the_run(self):
        # The shell itself reports the missing command and exits 127.
        r = self.extract(member("f", data="x"), args=("--to-command", "/nonexistent/cmd"))
        self.assertIn("Child returned status 127", r.stderr)
        self.assertEqual(r.status, 2, r)


    @unittest.skipUnless(os.path.isdir("/proc/self/fd"), "needs /proc")
    def test_commands_see_no_descriptor_of_ours(self):
        # The shell lists its descriptors: no more than it has when started
        # directly (the shell keeps some of its own).
        cmd = 'ls /proc/$$/fd > "$OUT/fds$PELK_CHECKPOINT"; cat >/dev/null'
        os.makedirs(self.path("base"))
        subprocess.run(["/bin/sh", "-c", cmd], stdin=subprocess.DEVNULL, check=True,
                       env=dict(os.environ, OUT=self.path("base")))
        with open(self.path("base", "fds")) as f:
            base = f.read().split()
        r = self.extract(member("f", data=b"x" * 30000), member("g", data="y"),
                         args=("--to-command", cmd, "--checkpoint=1",
                               "--checkpoint-action=exec=" + cmd))
        self.assertRun(r, 0, out="", err="")
        for name in self.seen():
            with self.subTest(name=name), open(self.path("seen", name)) as f:
                self.assertEqual(f.read().split(), base)
        self.assertIn("fds", self.seen())
        self.assertIn("fds1", self.seen())


class CheckpointExec(HookCase):
    def test_variables_and_failing_command(self):
        self.tree({"d": {"f": "x" * 30000}})
        os.makedirs(self.path("seen"))
        cmd = 'env | grep "^PELK_" | LC_ALL=C sort > "$OUT/cp$PELK_CHECKPOINT"; exit 5'
        r = self.run_pelk("-cf", self.path("a.pelk"), "--checkpoint=1",
                          "--checkpoint-action=exec=" + cmd, "d",
                          env={"OUT": self.path("seen"), "PELK_FILENAME": "inherited"})
        self.assertRun(r, 0, out="", err="")
        got = sorted(os.listdir(self.path("seen")))
        self.assertGreaterEqual(len(got), 2)
        self.assertEqual(got[:2], ["cp1", "cp2"])
        env = read_env(self.path("seen", "cp2"))
        self.assertEqual(env, {
            "PELK_VERSION": "1.23", "PELK_ARCHIVE": self.path("a.pelk"), "PELK_CHECKPOINT": "2",
            "PELK_BLOCKING_FACTOR": "20", "PELK_SUBCOMMAND": "-c", "PELK_FORMAT": "kuv",
            "PELK_FILENAME": "inherited"})

    def test_reading_run(self):
        self.write("a.pelk", archive(member("f", data="x"), eot()))
        os.makedirs(self.path("seen"))
        r = self.run_pelk("-tf", "a.pelk", "-b", "4", "--checkpoint=1",
                          "--checkpoint-action=exec=env | grep ^PELK_ | sort > \"$OUT/e\"",
                          env={"OUT": self.path("seen")})
        self.assertRun(r, 0, out="f\n", err="")
        env = read_env(self.path("seen", "e"))
        self.assertEqual((env["PELK_SUBCOMMAND"], env["PELK_BLOCKING_FACTOR"], env["PELK_ARCHIVE"]),
                         ("-t", "4", "a.pelk"))

    def test_format_is_the_one_read_when_appending(self):
        # Appending with -H posix to a ustar archive: the selected format
        # until the first header is read, then the format the headers show,
        # whether or not the new members are listed.
        self.write("b", "b")
        for verbose in ([], ["-v"]):
            with self.subTest(verbose=verbose):
                self.write("a.pelk", archive(member("a", data="x", fmt="ustar"), eot()))
                r = self.run_pelk("-H", "posix", "-r", *verbose, "-b1", "--checkpoint=1",
                                  "--checkpoint-action=exec=echo $PELK_FORMAT >> log", "-f", "a.pelk", "b")
                self.assertRun(r, 0, out="b\n" if verbose else "", err="")
                with open(self.path("log")) as f:
                    told = f.read().splitlines()
                os.unlink(self.path("log"))
                self.assertGreater(len(told), 4)
                self.assertEqual(told, ["posix"] + ["ustar"] * (len(told) - 1))


if __name__ == "__main__":
    unittest.main()
