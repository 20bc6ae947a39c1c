"""Writers of one archive go one after the other, and -c --backup never
leaves the archive's name without an archive: a run that creates the
archive where nothing stood waits for a writer that made one there
meanwhile, the backup is made only once the lock is held, and a run that
fails or is ended leaves the old archive under its name.

Runs are handed over explicitly: a run held at its first checkpoint (its
archive open, and locked, and a record written) says so and waits on a
FIFO until the test lets it go; faults come at a chosen system call, by
strace."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import unittest

from pelktest import PELK, PelkTestCase, diag

TEMPORARY = re.compile(r"\.pelk-[a-z0-9]{10}\Z")
# The leak checker of a sanitizer build cannot run under a tracer.
TRACED_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))}
FATAL = "Error is not recoverable: exiting now"


def environment(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra or {})
    return env


class Handover(PelkTestCase):
    def setUp(self):
        super().setUp()
        for name in ("x", "y", "z"):
            self.write(name, name * 700)

    def start(self, args, held=None):
        """Starts pelk with args.  With held (a name for the FIFO), pelk is
        held at its first checkpoint, and this returns once it is there;
        release lets it go."""
        if held:
            go = self.path(held)
            os.mkfifo(go)
            action = 'if [ ! -e "{0}.done" ]; then : > "{0}.done"; echo held >&2; read line < "{0}"; fi'.format(go)
            args = ["--checkpoint=1", "--checkpoint-action=exec=" + action] + args
        p = subprocess.Popen([PELK] + args, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=environment())
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        if held:
            p.go = go
            self.assertEqual(p.stderr.readline(), b"held\n")
        return p

    def release(self, p):
        with open(p.go, "w") as f:
            f.write("go\n")

    def finish(self, p):
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (0, b"", b""))

    def waits(self, p, name):
        self.assertEqual(p.stderr.readline().decode(),
                         diag("%s: Waiting for another process writing to this archive" % name))

    def names(self, archive):
        r = self.run_pelk("-tf", archive)
        self.assertEqual(r.status, 0, r)
        return r.stdout.split()

    def scratch(self, *names):
        """Removes what a case left (and checks that no temporary file is
        among it)."""
        self.assertEqual([n for n in os.listdir(self.dir) if TEMPORARY.match(n)], [])
        for name in names:
            if os.path.lexists(self.path(name)):
                os.unlink(self.path(name))

    def test_new_archive_waits_for_a_writer_that_made_one(self):
        # The creating run begins where nothing stands; an appender then
        # makes the archive and holds its lock.  The creating run must not
        # rename its archive over one that is still being written, but wait
        # and replace it once the appender is done (keeping it as the
        # backup with --backup), as if it had come after it.
        for options, backup in (([], None), (["--backup"], "new.pk~")):
            with self.subTest(options=options):
                creator = self.start(["-cf", "new.pk"] + options + ["y"], held="c")
                self.assertFalse(os.path.exists(self.path("new.pk")))
                appender = self.start(["-rf", "new.pk", "x"], held="a")
                self.release(creator)
                self.waits(creator, "new.pk")
                self.release(appender)
                self.finish(appender)
                self.finish(creator)
                self.assertEqual(self.names("new.pk"), ["y"])
                if backup:
                    self.assertEqual(self.names(backup), ["x"])
                self.scratch("new.pk", "new.pk~", "a", "c", "a.done", "c.done")
                self.assertEqual(sorted(os.listdir(self.dir)), ["x", "y", "z"])

    def test_backup_is_made_once_the_lock_is_held(self):
        # While another process holds the lock, the old archive stays under
        # its name and no backup exists; once the run has the lock, the
        # backup is the old file itself.
        cat = self.write("cat.sh", "#!/bin/sh\nexec cat\n")
        os.chmod(cat, 0o755)
        for options in ([], ["-I", cat]):
            with self.subTest(options=options):
                self.assertRun(self.run_pelk("-cf", "a.pk", "x"))
                inode = os.stat(self.path("a.pk")).st_ino
                with open(self.path("a.pk"), "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    creator = self.start(["-c", "--backup"] + options + ["-f", "a.pk", "y"])
                    self.waits(creator, "a.pk")
                    self.assertFalse(os.path.exists(self.path("a.pk~")))
                    self.assertEqual(self.names("a.pk"), ["x"])
                self.finish(creator)
                self.assertEqual(os.stat(self.path("a.pk~")).st_ino, inode)
                self.assertEqual(self.names("a.pk~"), ["x"])
                self.assertEqual(self.names("a.pk"), ["y"])
                self.scratch("a.pk~")

    def test_backup_keeps_the_old_file_however_the_archive_is_written(self):
        # Written in place (-M), the archive keeps its file and the backup
        # is a copy made before it is truncated; an archive with another
        # name is replaced by a new file, and the other name keeps the old.
        for options, same_file in ((["-M"], True), ([], False)):
            with self.subTest(options=options):
                self.assertRun(self.run_pelk("-cf", "a.pk", "x"))
                os.link(self.path("a.pk"), self.path("other"))
                inode = os.stat(self.path("a.pk")).st_ino
                self.assertRun(self.run_pelk("-c", "--backup", *options, "-f", "a.pk", "y"), 0, out="", err="")
                self.assertEqual(self.names("a.pk"), ["y"])
                self.assertEqual(self.names("a.pk~"), ["x"])
                self.assertEqual(self.names("other"), ["y"] if same_file else ["x"])
                self.assertEqual(os.stat(self.path("a.pk")).st_ino == inode, same_file)
                self.scratch("a.pk", "a.pk~", "other")

    def test_writer_waiting_behind_a_backup_writes_the_new_archive(self):
        # An appender that waits for -c --backup appends to the archive that
        # run put in place, not to the backup.
        self.assertRun(self.run_pelk("-cf", "a.pk", "x"))
        creator = self.start(["-c", "--backup", "-f", "a.pk", "y"], held="c")
        appender = self.start(["-rf", "a.pk", "z"])
        self.waits(appender, "a.pk")
        self.release(creator)
        self.finish(creator)
        self.finish(appender)
        self.assertEqual(self.names("a.pk~"), ["x"])
        self.assertEqual(self.names("a.pk"), ["y", "z"])
        self.scratch()

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_failed_run_leaves_the_old_archive_under_its_name(self):
        # The first write of the new archive fails, or the run is ended by
        # a signal there: the old archive is still at its name, and its
        # backup beside it.  Only a kill that cannot be caught may leave the
        # new archive's temporary file.
        self.assertRun(self.run_pelk("-cf", "a.pk", "x"))
        with open(self.path("a.pk"), "rb") as f:
            old = f.read()
        cases = [("error", "error=ENOSPC", 2, diag("a.pk: Cannot write: No space left on device", FATAL)),
                 ("catchable signal", "signal=TERM", -signal.SIGTERM, ""),
                 ("kill", "signal=KILL", -signal.SIGKILL, "")]
        for what, action, status, err in cases:
            with self.subTest(what):
                p = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=write",
                                    "-e", "inject=write:%s:when=1" % action,
                                    PELK, "-c", "--backup", "-f", "a.pk", "y"],
                                   cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                   env=environment(TRACED_ENV), timeout=60)
                self.assertEqual((p.returncode, p.stderr.decode()), (status, err))
                for name in ("a.pk", "a.pk~"):
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), old, name)
                temps = [n for n in os.listdir(self.dir) if TEMPORARY.match(n)]
                self.assertLessEqual(len(temps), 1 if what == "kill" else 0, temps)
                for t in temps:
                    os.unlink(self.path(t))
                os.unlink(self.path("a.pk~"))


if __name__ == "__main__":
    unittest.main()
