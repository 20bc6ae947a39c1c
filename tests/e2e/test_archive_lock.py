"""Writers of one archive go one after the other: a run that creates the
archive where nothing stood waits for a writer that made one there
meanwhile.

Runs are handed over explicitly: a run held at its first checkpoint (its
archive open, and locked, and a record written) says so and waits on a
FIFO until the test lets it go."""

import os
import re
import subprocess
import unittest

from pelktest import PELK, PelkTestCase, diag

TEMPORARY = re.compile(r"\.pelk-[a-z0-9]{10}\Z")


def environment():
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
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


if __name__ == "__main__":
    unittest.main()
