"""Shared helpers of the end-to-end tests: a program runner, a tree builder and
an archive builder that crafts header blocks byte by byte.

Each test case runs in its own scratch directory (PelkTestCase.setUp), so the
suite can run in parallel.
"""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

PELK = os.environ.get("PELK", "pelk")
TAPD = os.environ.get("TAPD", "tapd")

BLOCK = 512

# ---------------------------------------------------------------------------
# Program runner


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr or b""

    @property
    def stdout(self):
        return self.out.decode("utf-8", "surrogateescape")

    @property
    def stderr(self):
        return self.err.decode("utf-8", "surrogateescape")

    def __repr__(self):
        return "Result(status=%r, out=%r, err=%r)" % (self.status, self.out[:2000], self.err[:2000])


def diag(*messages):
    """The exact standard error of the given diagnostics, one per line, each
    after the program name as the program was started."""
    return "".join("%s: %s\n" % (PELK, m) for m in messages)


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def run(args, stdin=None, cwd=None, env=None, program=None, as_user=False, timeout=120,
        clear_env=True, merged=False, preexec_fn=None):
    """Runs the program with args; returns a Result.  A death by a signal fails
    the calling test whatever status it expected (see PelkTestCase.run_pelk).

    stdin may be bytes or str (fed to the program) or None (an empty input).
    as_user runs the program as an ordinary user when the suite runs as root.
    merged sends standard error to the pipe of standard output (Result.out
    holds both, in the order they were written).  preexec_fn runs in the
    child before the program starts (to set a resource limit, say).
    """
    program = program or PELK
    cmd = [program] + list(args)
    if as_user and is_root():
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    base = {} if clear_env else dict(os.environ)
    base.setdefault("PATH", os.environ.get("PATH", "/usr/bin:/bin"))
    base.setdefault("LC_ALL", "C")
    base.setdefault("TZ", "UTC")
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            base[key] = os.environ[key]
    if env:
        for key, value in env.items():
            if value is None:
                base.pop(key, None)
            else:
                base[key] = value
    if isinstance(stdin, str):
        stdin = stdin.encode("utf-8", "surrogateescape")
    proc = subprocess.run(cmd, input=stdin if stdin is not None else b"", cwd=cwd, env=base,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                          timeout=timeout, preexec_fn=preexec_fn)
    return Result(proc)


# ---------------------------------------------------------------------------
# Numeric field encodings and header blocks


def octal(value, size):
    """The value in octal, zero-filled to size-1 digits, then a NUL."""
    text = "%0*o" % (size - 1, value)
    if len(text) > size - 1:
        raise ValueError("value %d does not fit in %d octal digits" % (value, size - 1))
    return text.encode("ascii") + b"\0"


def base256(value, size):
    """Base-256: 0x80 (or 0xFF for negatives) then two's complement bytes."""
    if value < 0:
        raw = (value + (1 << (8 * size))).to_bytes(size, "big")
        return b"\xff" + raw[1:]
    raw = value.to_bytes(size, "big")
    return b"\x80" + raw[1:]


B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def base64num(value, size):
    """The obsolescent signed base-64 form: '+' or '-' then 6-bit digits."""
    sign = b"-" if value < 0 else b"+"
    value = abs(value)
    digits = ""
    while value:
        digits = B64[value & 63] + digits
        value >>= 6
    digits = digits or "A"
    out = sign + digits.encode("ascii")
    if len(out) > size:
        raise ValueError("too long")
    return out.ljust(size, b"\0")


def field(value, size):
    """Encodes a field value: bytes are taken as they are (padded with NULs),
    str is encoded, int is written in octal."""
    if value is None:
        return b"\0" * size
    if isinstance(value, int):
        return octal(value, size)
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    if len(value) > size:
        raise ValueError("field value %r longer than %d" % (value, size))
    return value.ljust(size, b"\0")


# (name, offset, size) of the common part and of each format's extra area.
COMMON = [
    ("name", 0, 100), ("mode", 100, 8), ("uid", 108, 8), ("gid", 116, 8),
    ("size", 124, 12), ("mtime", 136, 12), ("chksum", 148, 8), ("typeflag", 156, 1),
    ("linkname", 157, 100), ("magic", 257, 6), ("version", 263, 2), ("uname", 265, 32),
    ("gname", 297, 32), ("devmajor", 329, 8), ("devminor", 337, 8),
]
USTAR_EXTRA = [("prefix", 345, 155)]
KUV_EXTRA = [("atime", 345, 12), ("ctime", 357, 12), ("offset", 369, 12),
             ("sparse", 386, 96), ("isextended", 482, 1), ("realsize", 483, 12)]
STAR_EXTRA = [("prefix", 345, 131), ("atime", 476, 12), ("ctime", 488, 12)]
FIELDS = {name: (off, size) for name, off, size in COMMON + USTAR_EXTRA + KUV_EXTRA + STAR_EXTRA}

MAGICS = {
    "ustar": (b"ustar\0", b"00"),
    "posix": (b"ustar\0", b"00"),
    "kuv": (b"ustar ", b" \0"),
    "oldkuv": (b"ustar ", b" \0"),
    "v7": (b"\0" * 6, b"\0\0"),
}


def checksum(block, signed=False):
    total = 0
    for i, byte in enumerate(block):
        if 148 <= i < 156:
            byte = 0x20
        elif signed and byte > 127:
            byte -= 256
        total += byte
    return total


def header(name="file", mode=0o644, uid=0, gid=0, size=0, mtime=1700000000, typeflag="0",
           linkname="", fmt="kuv", uname="root", gname="root", devmajor=None, devminor=None,
           chksum="auto", signed_checksum=False, **extra):
    """Builds one 512-byte header block.

    Every field may be given as int (octal), str or bytes (raw, NUL-padded);
    format-specific fields (prefix, atime, ctime, offset, realsize, ...) go in
    extra, and any field may also be given as raw bytes through
    extra={"raw_<field>": bytes}.  chksum "auto" computes the unsigned sum
    (or the signed one with signed_checksum); any other value is written raw.
    """
    magic, version = MAGICS[fmt]
    if fmt == "v7":
        uname = gname = None
    values = {
        "name": name, "mode": mode, "uid": uid, "gid": gid, "size": size, "mtime": mtime,
        "typeflag": typeflag, "linkname": linkname, "magic": magic, "version": version,
        "uname": uname, "gname": gname,
        "devmajor": devmajor if devmajor is not None else (None if fmt == "v7" else 0),
        "devminor": devminor if devminor is not None else (None if fmt == "v7" else 0),
    }
    values.update(extra)
    block = bytearray(BLOCK)
    for key, value in values.items():
        if key not in FIELDS:
            raise KeyError(key)
        off, fsize = FIELDS[key]
        if key == "typeflag" and isinstance(value, str):
            value = value.encode("latin-1")
        block[off:off + fsize] = field(value, fsize)
    if chksum == "auto":
        block[148:156] = b" " * 8
        block[148:156] = ("%06o" % checksum(block, signed_checksum)).encode() + b"\0 "
    else:
        block[148:156] = field(chksum, 8)
    return bytes(block)


def data_blocks(data):
    """The data padded with NULs to whole blocks."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    pad = (-len(data)) % BLOCK
    return data + b"\0" * pad


def member(name="file", data=b"", **kw):
    """A header and its data blocks."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    kw.setdefault("size", len(data))
    return header(name=name, **kw) + data_blocks(data)


def long_name_record(text, kind="L", fmt="kuv"):
    """A 'L' (long name) or 'K' (long link) record for the member after it."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    data = text + b"\0"
    return header(name="././@LongLink", typeflag=kind, size=len(data), mode=0, mtime=0,
                  fmt=fmt) + data_blocks(data)


def pax_record(key, value):
    """One extended-header record "LEN KEY=VALUE\\n"."""
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    body = b" " + key.encode() + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n).encode()) + len(body) != n:
        n += 1
    return str(n).encode() + body


def pax_header(records, typeflag="x", name="PaxHeaders/file"):
    """An 'x' or 'g' header with the given (key, value) records."""
    data = b"".join(pax_record(k, v) for k, v in records)
    return header(name=name, typeflag=typeflag, size=len(data), fmt="posix") + data_blocks(data)


def eot(blocks=2):
    return b"\0" * (BLOCK * blocks)


def archive(*parts, record_blocks=20, pad=True):
    """Joins members and the end-of-archive blocks; pads to a whole record
    of record_blocks blocks when pad is true."""
    data = b"".join(parts)
    if pad and record_blocks:
        rec = BLOCK * record_blocks
        data += b"\0" * ((-len(data)) % rec)
    return data


# ---------------------------------------------------------------------------
# Tree builder


def make_tree(root, layout):
    """Builds a file tree under root from a dict: a str or bytes value is a
    regular file, a dict a directory, ("symlink", target), ("link", existing
    path relative to root), ("fifo",), ("sparse", size, [(offset, data)...]),
    ("file", data, mode) and ("dir", {...}, mode) give the rest."""
    for name, value in layout.items():
        path = os.path.join(root, name)
        if isinstance(value, dict):
            os.makedirs(path, exist_ok=True)
            make_tree(path, value)
        elif isinstance(value, (str, bytes)):
            with open(path, "wb") as f:
                f.write(value.encode() if isinstance(value, str) else value)
        else:
            kind = value[0]
            if kind == "symlink":
                os.symlink(value[1], path)
            elif kind == "link":
                os.link(os.path.join(root, value[1]), path)
            elif kind == "fifo":
                os.mkfifo(path)
            elif kind == "sparse":
                with open(path, "wb") as f:
                    f.truncate(value[1])
                    for off, data in value[2]:
                        f.seek(off)
                        f.write(data)
            elif kind == "file":
                with open(path, "wb") as f:
                    f.write(value[1].encode() if isinstance(value[1], str) else value[1])
                os.chmod(path, value[2])
            elif kind == "dir":
                os.makedirs(path, exist_ok=True)
                make_tree(path, value[1])
                os.chmod(path, value[2])
            else:
                raise ValueError(kind)


# ---------------------------------------------------------------------------
# Test case base


def remove_scratch(top):
    """Removes a scratch tree whose directories a test may have left without
    permissions.  Nothing outside top is touched: a symbolic link is never
    followed (os.walk lists links to directories among the directories, and
    os.chmod would change the link's target), only removed."""

    def opened_up(path):
        # The directory is held by a descriptor that names it and not what a
        # link points to; its mode changes through that descriptor.
        try:
            fd = os.open(path, os.O_PATH | os.O_NOFOLLOW)
        except OSError:
            return False
        try:
            st = os.fstat(fd)
            if not stat.S_ISDIR(st.st_mode):
                return False
            if stat.S_IMODE(st.st_mode) & 0o700 != 0o700:
                try:
                    os.chmod("/proc/self/fd/%d" % fd, 0o700)
                except OSError:
                    pass
            return True
        finally:
            os.close(fd)

    if opened_up(top):
        # Top-down, so that each directory is opened up before it is listed.
        for root, dirs, _files in os.walk(top):
            dirs[:] = [d for d in dirs if opened_up(os.path.join(root, d))]
    shutil.rmtree(top, ignore_errors=True)



# The leak checker of a sanitizer build cannot run under a tracer.
TRACED_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])),
              "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
if "UBSAN_OPTIONS" in os.environ:
    TRACED_ENV["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]


class PelkTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelk-e2e-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        remove_scratch(self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data)
        return path

    def tree(self, layout, under=""):
        root = self.path(under) if under else self.dir
        os.makedirs(root, exist_ok=True)
        make_tree(root, layout)
        return root

    def run_stopped(self, args, call, when, swap, cwd):
        """Runs pelk with args under strace, stopped after the when-th call
        named call (a list of calls, comma-separated, counts as one); swap()
        runs while it is stopped.  Returns (status, stdout, stderr)."""
        trace_r, trace_w = os.pipe()
        cmd = ["strace", "-f", "-qq", "-o", "/dev/fd/%d" % trace_w, "-e", "trace=" + call,
               "-e", "inject=%s:signal=STOP:when=%d" % (call, when), PELK] + args
        proc = subprocess.Popen(cmd, cwd=cwd, env=TRACED_ENV, pass_fds=(trace_w,), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(trace_w)
        stopped = False
        try:
            with os.fdopen(trace_r, "r") as trace:
                for line in trace:
                    if "--- stopped by SIGSTOP ---" in line:
                        stopped = True
                        swap()
                        os.kill(int(line.split()[0]), signal.SIGCONT)
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertTrue(stopped, "the run never stopped after %s #%d: %r" % (call, when, err))
        self.assertGreaterEqual(proc.returncode, 0, err)
        return proc.returncode, out.decode(), err.decode()

    def run_pelk(self, *args, **kw):
        kw.setdefault("cwd", self.dir)
        result = run(list(args), **kw)
        self.assertGreaterEqual(result.status, 0,
                                "killed by signal %d: %r" % (-result.status, result))
        return result

    def run_tapd(self, *args, **kw):
        kw.setdefault("cwd", self.dir)
        kw["program"] = TAPD
        result = run(list(args), **kw)
        self.assertGreaterEqual(result.status, 0,
                                "killed by signal %d: %r" % (-result.status, result))
        return result

    def assertRun(self, result, status=0, out=None, err=None):
        """Checks the exit status and, when given, the exact output texts."""
        if out is not None:
            got = result.out if isinstance(out, bytes) else result.stdout
            self.assertEqual(got, out, result)
        if err is not None:
            got = result.err if isinstance(err, bytes) else result.stderr
            self.assertEqual(got, err, result)
        self.assertEqual(result.status, status, result)
