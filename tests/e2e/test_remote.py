"""Archives on another host: every operation through the tape server started
by a remote shell, the names that stay local, the argument list the shell
gets, server failures, and a round trip through a real ssh."""

import getpass
import os
import select
import shutil
import socket
import subprocess
import unittest

from pelktest import BLOCK, PELK, PelkTestCase, TAPD, diag, is_root

FATAL = "Error is not recoverable: exiting now"
RECORD = 20 * BLOCK

# A stand-in remote shell: checks its arguments the way a remote shell reads
# them (the host first, then "-l USER" when given, then one command), writes
# each call to its log (the arguments one a line, then an empty line) and
# runs the command here, as the other host's shell would.
STANDIN_SHELL = r"""#!/bin/sh
log=%(log)s
for a in "$@"; do printf '%%s\n' "$a" >> "$log"; done
echo >> "$log"
case $1 in ''|-*) echo "stand-in shell: bad host '$1'" >&2; exit 97 ;; esac
shift
if [ "$1" = -l ]; then
  case $2 in ''|-*) echo "stand-in shell: bad user '$2'" >&2; exit 97 ;; esac
  shift 2
fi
[ $# -eq 1 ] || { echo "stand-in shell: $# commands" >&2; exit 97; }
exec /bin/sh -c "$1"
"""

# A server that passes the client's commands on to the real tape server and
# its replies back, except at the command it is told to break:
#   LETTER:error      reply an error (errno 29 for seeks, 5 otherwise)
#   LETTER:garbage    reply a line that is no reply
#   LETTER:cut        (R) send the reply and half the data, then end
#   LETTER:die        end as soon as the command arrives
# and writes the lines of every command to the log file, when one is named.
FAULTY_SERVER = r"""
import os, subprocess, sys

letter, action = sys.argv[1].split(":")
log = open(sys.argv[3], "ab", buffering=0) if len(sys.argv) > 3 else None
server = subprocess.Popen([sys.argv[2]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
to_server, from_server = server.stdin.fileno(), server.stdout.fileno()
extra_lines = {"O": 1, "L": 1, "I": 1}

def read_line(fd):
    line = b""
    while not line.endswith(b"\n"):
        c = os.read(fd, 1)
        if not c:
            return None
        line += c
    return line

def read_exactly(fd, n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk:
            break
        data += chunk
    return data

def out(data):
    os.write(1, data)

while True:
    line = read_line(0)
    if line is None:
        break
    command = [line] + [read_line(0) for _ in range(extra_lines.get(line[:1].decode(), 0))]
    if log:
        log.write(b"".join(command))
    data = b""
    if line[:1] == b"W":
        data = read_exactly(0, int(line[1:]))
    if line[:1].decode() == letter:
        if action == "die":
            sys.exit(0)
        if action == "error":
            out(b"E29\nIllegal seek\n" if letter == "L" else b"E5\nInput/output error\n")
            continue
        if action == "garbage":
            out(b"Hello there\n")
            continue
    os.write(to_server, b"".join(command) + data)
    reply = read_line(from_server)
    if reply is None:
        break
    if reply[:1] == b"E":
        out(reply + read_line(from_server))
        continue
    payload = b""
    if line[:1] in (b"R", b"S"):
        payload = read_exactly(from_server, int(reply[1:]))
    if line[:1].decode() == letter and action == "cut":
        out(reply + payload[: len(payload) // 2])
        sys.exit(0)
    out(reply + payload)
    if line[:1] == b"C":
        break
"""


class RemoteCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.log = self.path("shell.log")
        self.shell = self.script("rsh", STANDIN_SHELL % {"log": self.log})
        self.tree({"d": {"a": "alpha\n", "b": "b" * 30000, "e": {"c": "gamma\n"}}})

    def script(self, name, text):
        path = self.write(name, text)
        os.chmod(path, 0o755)
        return path

    def remote(self, *args, server=None, **kw):
        """Runs pelk with the stand-in shell and the tape server (or the
        given server command)."""
        return self.run_pelk("--rsh-command=" + self.shell, "--tapd-command=" + (server or TAPD),
                             *args, **kw)

    def rname(self, name, user=""):
        return "%slocalhost:%s" % (user, self.path(name))

    def calls(self):
        """The stand-in shell's calls, each as its argument list."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [c.split("\n") for c in f.read().split("\n\n") if c]

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        """The names of the test tree as an archive of it lists them."""
        self.assertRun(self.run_pelk("-cf", "listed.pelk", "d"))
        result = self.run_pelk("-tf", "listed.pelk")
        os.unlink(self.path("listed.pelk"))
        return result.stdout

    def faulty(self, mode, log=""):
        """A server command that breaks at one command (see FAULTY_SERVER)."""
        server = self.write("faulty.py", FAULTY_SERVER)
        return "python3 %s %s %s %s" % (server, mode, TAPD, log)

    def commands(self, mode="-:none"):
        """A server command that only logs, and a function that returns the
        command letters logged so far (with their argument lines)."""
        log = self.path("commands.log")

        def logged():
            with open(log, "rb") as f:
                return f.read().decode()
        return self.faulty(mode, log), logged


class Operations(RemoteCase):
    """Each operation on a remote archive does what it does on a local one,
    down to the bytes of the archive."""

    def test_create_writes_the_same_bytes_as_a_local_create(self):
        cases = [
            ("default", []),
            ("one-block records", ["-b1"]),
            ("ustar, large records", ["--format=ustar", "-b64"]),
        ]
        for what, options in cases:
            with self.subTest(what):
                self.assertRun(self.run_pelk("-cf", "local.pelk", *options, "d"))
                self.assertRun(self.remote("-cf", self.rname("remote.pelk"), *options, "d"))
                self.assertEqual(self.read("remote.pelk"), self.read("local.pelk"))
                os.unlink(self.path("remote.pelk"))

    def test_create_over_a_longer_file_leaves_no_tail(self):
        self.write("remote.pelk", b"old archive data " * 10000)
        self.assertRun(self.run_pelk("-cf", "local.pelk", "d"))
        self.assertRun(self.remote("-cf", self.rname("remote.pelk"), "d"))
        self.assertEqual(self.read("remote.pelk"), self.read("local.pelk"))
        self.assertRun(self.remote("-tif", self.rname("remote.pelk")), out=self.run_pelk("-tf", "local.pelk").stdout)

    def test_list_extract_and_compare(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d"))
        local = self.run_pelk("-tvf", "a.pelk")
        self.assertRun(local)
        self.assertRun(self.remote("-tvf", self.rname("a.pelk")), out=local.stdout, err="")

        os.mkdir(self.path("x"))
        self.assertRun(self.remote("-xf", self.rname("a.pelk"), cwd=self.path("x")), err="")
        for name in ("d/a", "d/b", "d/e/c"):
            self.assertEqual(self.read("x/" + name), self.read(name))

        self.assertRun(self.remote("-df", self.rname("a.pelk")), out="", err="")
        st = os.stat(self.path("d/a"))
        self.write("d/a", "ALPHA\n")
        os.utime(self.path("d/a"), ns=(st.st_atime_ns, st.st_mtime_ns))
        result = self.remote("-df", self.rname("a.pelk"))
        self.assertRun(result, status=1, out="d/a: Contents differ\n")

    def test_reading_past_the_end_of_the_data_ends_the_archive(self):
        # One member and no end-of-archive blocks: the last read returns
        # nothing, as at the end of a local file, and the cut is reported.
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d/a"))
        with open(self.path("a.pelk"), "r+b") as f:
            f.truncate(2 * BLOCK)
        local = self.run_pelk("-tf", "a.pelk")
        cut = ": Archive ends at byte 1024 with no end-of-archive block; it seems truncated"
        self.assertRun(local, 2, out="d/a\n",
                       err=diag("a.pelk" + cut, "Exiting with failure status due to previous errors"))
        remote = self.rname("a.pelk")
        self.assertRun(self.remote("-tf", remote), 2, out=local.stdout,
                       err=local.stderr.replace("a.pelk" + cut, remote.replace(":", "\\:") + cut))

    def test_append_update_and_concatenate_as_locally(self):
        self.assertRun(self.run_pelk("-cf", "other.pelk", "d/e"))
        steps = [
            ("append", ["-rf", "%s", "d/a"]),
            ("update", ["-uf", "%s", "d"]),
            ("concatenate", ["-Af", "%s", "other.pelk"]),
        ]
        self.assertRun(self.run_pelk("-cf", "local.pelk", "d/b"))
        shutil.copy(self.path("local.pelk"), self.path("remote.pelk"))
        for what, args in steps:
            with self.subTest(what):
                if what == "update":
                    self.write("d/b", "newer\n")
                    os.utime(self.path("d/b"), (2000000000, 2000000000))
                local = [a.replace("%s", "local.pelk") for a in args]
                remote = [a.replace("%s", self.rname("remote.pelk")) for a in args]
                self.assertRun(self.run_pelk(*local))
                server, logged = self.commands()
                self.assertRun(self.remote(*remote, server=server), err="")
                # Backing up over the last record read: a tape request
                # first, then a seek.
                self.assertRegex(logged(), r"\nI\d+\n1\nL0\n1\nL\d+\n0\nW")
                os.unlink(self.path("commands.log"))
                self.assertEqual(self.read("remote.pelk"), self.read("local.pelk"))

    def test_delete_as_locally(self):
        self.assertRun(self.run_pelk("-cf", "local.pelk", "-b1", "d"))
        shutil.copy(self.path("local.pelk"), self.path("remote.pelk"))
        self.assertRun(self.run_pelk("--delete", "-b1", "-f", "local.pelk", "d/b"))
        server, logged = self.commands()
        self.assertRun(self.remote("--delete", "-b1", "-f", self.rname("remote.pelk"), "d/b", server=server),
                       err="")
        # Moving between reading and writing asks for tape record spacing
        # first, then seeks.
        self.assertRegex(logged(), r"\nI\d+\n-?\d+\nL")
        # A remote file is not cut short: what follows the new end is the
        # old archive's tail.
        local = self.read("local.pelk")
        self.assertEqual(self.read("remote.pelk")[: len(local)], local)
        self.assertRun(self.remote("-tf", self.rname("remote.pelk")), out=self.run_pelk("-tf", "local.pelk").stdout)

    def test_verify_after_writing(self):
        # Reading back asks the drive to go back one file mark, then seeks to
        # the start once the server says the file is no tape.
        server, logged = self.commands()
        self.assertRun(self.remote("-Wcf", self.rname("a.pelk"), "d", server=server), out="", err="")
        self.assertRegex(logged(), r"\nW10240\nI\d+\n1\nL0\n0\nR10240\n")

    def test_compressed_archive_is_written_in_whole_records(self):
        if not shutil.which("gzip"):
            self.skipTest("gzip not installed")
        self.assertRun(self.remote("-czf", self.rname("a.pelk.gz"), "d"), err="")
        size = os.path.getsize(self.path("a.pelk.gz"))
        self.assertEqual(size % RECORD, 0)
        listing = self.listing()
        self.assertRun(self.run_pelk("-tzf", "a.pelk.gz"), out=listing)
        self.assertRun(self.remote("-tzf", self.rname("a.pelk.gz")), out=listing)
        # Reading detects the compression by its magic, remotely too.
        self.assertRun(self.remote("-tf", self.rname("a.pelk.gz")), out=listing)

    def test_multi_volume_changes_volumes_remotely(self):
        self.write("big", os.urandom(50000))
        self.assertRun(self.run_pelk("-cM", "-L", "30", "-f", "l1", "-f", "l2", "-f", "l3", "big"))
        used = [n for n in ("1", "2", "3") if os.path.exists(self.path("l" + n))]
        self.assertEqual(used, ["1", "2"])
        volumes = ["-f" + self.rname("r" + n) for n in used]
        self.assertRun(self.remote("-cM", "-L", "30", *volumes, "big"), err="")
        for n in used:
            self.assertEqual(self.read("r" + n), self.read("l" + n))
        os.mkdir(self.path("x"))
        self.assertRun(self.remote("-xM", *volumes, cwd=self.path("x")), err="")
        self.assertEqual(self.read("x/big"), self.read("big"))
        self.assertRun(self.remote("-dM", *volumes), out="", err="")

    def test_remote_archive_is_not_backed_up(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d/a"))
        old = self.read("a.pelk")
        self.assertRun(self.remote("--backup=numbered", "-cf", self.rname("a.pelk"), "d/e"), err="")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pelk", "d", "rsh", "shell.log"])
        self.assertNotEqual(self.read("a.pelk"), old)


class Names(RemoteCase):
    def test_shell_arguments_with_and_without_a_user(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d/a"))
        cases = [
            ("no user", "", ["localhost", TAPD]),
            ("a user", "bob@", ["localhost", "-l", "bob", TAPD]),
            ("an empty user", "@", ["localhost", TAPD]),
        ]
        for what, user, arguments in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                self.assertRun(self.remote("-tf", self.rname("a.pelk", user)), out="d/a\n")
                self.assertEqual(self.calls(), [arguments])

    def test_tapd_command_reaches_the_shell(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d/a"))
        wrapper = self.script("my-tapd", "#!/bin/sh\nexec %s\n" % TAPD)
        self.assertRun(self.remote("-tf", self.rname("a.pelk"), server=wrapper), out="d/a\n")
        self.assertEqual(self.calls(), [["localhost", wrapper]])

    def test_local_forms_never_start_the_shell(self):
        cases = [
            ("a slash before the colon", [self.path("localhost:x")]),
            ("dot slash", ["./localhost:y"]),
            ("colon first", [":z"]),
            ("forced local", ["--force-local", "localhost:w"]),
        ]
        self.assertRun(self.run_pelk("-cf", "expected.pelk", "d"))
        for what, args in cases:
            with self.subTest(what):
                name = args[-1]
                self.assertRun(self.remote(*args[:-1], "-cf", name, "d"), err="")
                self.assertEqual(self.read(name), self.read("expected.pelk"))
        self.assertEqual(self.calls(), [])

    def test_names_a_remote_shell_would_take_for_options_are_refused(self):
        cases = [
            ("host", "-oProxyCommand=true:x", "Cannot connect to -oProxyCommand=true: host name must not begin with \"-\"",
             "-oProxyCommand=true\\:x"),
            ("user", "-lroot@localhost:x", "Cannot connect to localhost: user name must not begin with \"-\"",
             "-lroot@localhost\\:x"),
        ]
        for what, name, message, quoted in cases:
            with self.subTest(what):
                result = self.remote("--file=" + name, "-t")
                self.assertRun(result, status=2,
                               err=diag(message, quoted + ": Cannot open: Invalid argument", FATAL))
        self.assertEqual(self.calls(), [])

    def test_unknown_host_exits_128(self):
        result = self.remote("-tf", "no-such-host.invalid:/dev/tape")
        self.assertRun(result, status=128, out="",
                       err=diag("Cannot connect to no-such-host.invalid: resolve failed"))
        self.assertEqual(self.calls(), [])

    def test_newline_in_the_name_is_no_such_file(self):
        name = "localhost:a\nb"
        result = self.remote("-tf", name)
        self.assertRun(result, status=2,
                       err=diag("localhost\\:a\\nb: Cannot open: No such file or directory", FATAL))
        self.assertEqual(self.calls(), [])

    def test_shell_that_cannot_start(self):
        result = self.run_pelk("--rsh-command=" + self.path("no-shell"), "-tf", self.rname("a.pelk"))
        quoted = self.rname("a.pelk").replace(":", "\\:")
        self.assertRun(result, status=2, err=diag(
            "Cannot execute remote shell: No such file or directory",
            quoted + ": Cannot open: Input/output error", FATAL))

    @unittest.skipUnless(shutil.which("unshare"), "unshare not installed")
    def test_privileges_go_group_first_and_failure_stops_the_shell(self):
        # In a user namespace without an id map, the ids cannot be set again:
        # the group, given up first, fails, and the shell never starts.
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d/a"))
        probe = subprocess.run(["unshare", "--user", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a user namespace: %r" % probe.stderr)
        result = self.run_pelk("--user", PELK, "-tf", self.rname("a.pelk"), "--rsh-command=" + self.shell,
                               "--tapd-command=" + TAPD, program="unshare")
        self.assertEqual(self.calls(), [])
        self.assertIn("Cannot give up group privileges: Invalid argument\n", result.stderr)
        self.assertEqual(result.status, 2, result)


class ServerFaults(RemoteCase):
    def setUp(self):
        super().setUp()
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d"))
        self.quoted = self.rname("a.pelk").replace(":", "\\:")

    def test_error_replies(self):
        cases = [
            ("open", ["-tf", self.rname("none.pelk")], None,
             [self.rname("none.pelk").replace(":", "\\:") + ": Cannot open: No such file or directory", FATAL]),
            ("read", ["-tf", self.rname("d")], None,
             [self.rname("d").replace(":", "\\:") + ": Cannot read: Is a directory",
              "At beginning of tape, quitting now", FATAL]),
            ("write", ["-cf", "localhost:/dev/full", "d"], None,
             ["localhost\\:/dev/full: Cannot write: No space left on device", FATAL]),
            ("seek", ["-Wcf", self.rname("v.pelk"), "d"], "L:error",
             [self.rname("v.pelk").replace(":", "\\:") + ": Warning: Cannot seek: Illegal seek"]),
            ("garbage", ["-tf", self.rname("a.pelk")], "O:garbage",
             [self.quoted + ": Cannot open: Input/output error", FATAL]),
        ]
        for what, args, mode, messages in cases:
            with self.subTest(what):
                server = self.faulty(mode) if mode else None
                result = self.remote(*args, server=server, timeout=60)
                self.assertRun(result, status=2 if what != "seek" else 0, err=diag(*messages))

    def test_server_that_dies_mid_transfer(self):
        cases = [
            ("during a read", ["-tf", self.rname("a.pelk")], "R:cut",
             [self.quoted + ": Cannot read: Input/output error", "At beginning of tape, quitting now", FATAL]),
            ("before a write", ["-cf", self.rname("b.pelk"), "d"], "W:die",
             [self.rname("b.pelk").replace(":", "\\:") + ": Cannot write: Input/output error", FATAL]),
            ("before the close", ["-tf", self.rname("a.pelk")], "C:die",
             [self.quoted + ": Cannot close: Input/output error",
              "Exiting with failure status due to previous errors"]),
        ]
        for what, args, mode, messages in cases:
            with self.subTest(what):
                result = self.remote(*args, server=self.faulty(mode), timeout=60)
                self.assertEqual(result.stderr, diag(*messages), result)
                self.assertEqual(result.status, 2, result)


SSHD = shutil.which("sshd") or ("/usr/sbin/sshd" if os.path.exists("/usr/sbin/sshd") else None)


class RealShell(RemoteCase):
    """The round trip through a real ssh client and a private sshd on the
    loopback address, with its own port, keys and configuration."""

    def setUp(self):
        super().setUp()
        if not SSHD or not shutil.which("ssh") or not shutil.which("ssh-keygen"):
            self.skipTest("sshd, ssh or ssh-keygen not installed")
        if is_root() and not os.path.isdir("/run/sshd"):
            self.skipTest("sshd cannot start: /run/sshd is missing")
        keys = self.path("ssh")
        os.mkdir(keys, 0o700)
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, name)],
                           check=True, capture_output=True)
        shutil.copy(os.path.join(keys, "user_key.pub"), os.path.join(keys, "authorized_keys"))
        self.user = getpass.getuser()
        self.sshd = self.start_sshd(keys)
        with open(os.path.join(keys, "host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(os.path.join(keys, "known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.port, host_key))
        self.ssh = self.script("ssh-here", "#!/bin/sh\nexec ssh -F none -o BatchMode=yes -o IdentitiesOnly=yes "
                               "-o StrictHostKeyChecking=yes -o UserKnownHostsFile=%s -o LogLevel=ERROR "
                               "-i %s -p %d \"$@\"\n"
                               % (os.path.join(keys, "known_hosts"), os.path.join(keys, "user_key"), self.port))

    def start_sshd(self, keys):
        config = os.path.join(keys, "sshd_config")
        for _attempt in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            with open(config, "w") as f:
                f.write("\n".join([
                    "Port %d" % self.port, "ListenAddress 127.0.0.1",
                    "HostKey %s" % os.path.join(keys, "host_key"),
                    "AuthorizedKeysFile %s" % os.path.join(keys, "authorized_keys"),
                    "PidFile %s" % os.path.join(keys, "sshd.pid"),
                    "StrictModes no", "UsePAM no", "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no", "PermitRootLogin prohibit-password",
                    "AllowUsers %s" % self.user, "LogLevel INFO", ""]))
            proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # Ready once it says it listens; gone when it says why it could not.
            said = b""
            while True:
                ready, _, _ = select.select([proc.stderr], [], [], 30)
                line = proc.stderr.readline() if ready else b""
                said += line
                if not line or b"Server listening" in line:
                    break
            if b"Server listening" in line:
                self.addCleanup(self.stop_sshd, proc)
                return proc
            proc.kill()
            proc.wait()
            if b"Address already in use" not in said:
                break
        self.skipTest("sshd cannot start: %s" % said.decode(errors="replace").strip())

    def stop_sshd(self, proc):
        proc.terminate()
        proc.wait(timeout=30)
        proc.stderr.close()

    def test_round_trip(self):
        name = "%s@127.0.0.1:%s" % (self.user, self.path("a.pelk"))
        ssh = "--rsh-command=" + self.ssh
        tapd = "--tapd-command=" + TAPD
        self.assertRun(self.run_pelk(ssh, tapd, "-cf", name, "d", timeout=60), err="")
        self.assertRun(self.run_pelk("-cf", "local.pelk", "d"))
        self.assertEqual(self.read("a.pelk"), self.read("local.pelk"))
        self.assertRun(self.run_pelk(ssh, tapd, "-tf", name, timeout=60), out=self.listing(), err="")
        os.mkdir(self.path("x"))
        self.assertRun(self.run_pelk(ssh, tapd, "-xf", name, cwd=self.path("x"), timeout=60), err="")
        self.assertEqual(self.read("x/d/b"), self.read("d/b"))
        self.assertRun(self.run_pelk(ssh, tapd, "-df", name, timeout=60), out="", err="")


if __name__ == "__main__":
    unittest.main()
