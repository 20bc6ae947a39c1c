#!/usr/bin/env python3
"""The layering check finds what it claims to: each case is a small source
tree with one fault (or none), run through check_layering.py --root."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")

# A tree that passes: a .cpp includes its own header (used or not) and a
# header whose function, type, enumerator and macro it uses; a member of a
# struct, used through an object that another header's function returns,
# counts too.
CLEAN = {
    "src/low.h": "#pragma once\n"
                 "#define LOW_LIMIT 4\n"
                 "enum low_kind { LOW_A, LOW_B };\n"
                 "struct low_rec { int low_field; };\n"
                 "int low_value(int (*fn)(int k), const char* name);\n"
                 "inline int low_inline(int x) { return helper_in_body(x); }\n",
    "src/low.cpp": '#include "low.h"\nint low_value(int (*)(int), const char*) { return 0; }\n',
    "src/high.h": '#pragma once\n#include "low.h"\nlow_rec* high_get();\n',
    "src/high.cpp": '#include "high.h"\n#include "low.h"\n'
                    "static int f(int) { return LOW_LIMIT + LOW_A; }\n"
                    "int use() { return low_value(f, \"x\"); }\n",
    "src/reader.cpp": '#include "high.h"\n#include "low.h"\nint r() { return high_get()->low_field; }\n',
    "src/quiet.h": "#pragma once\nint quiet();\n",
    "src/quiet.cpp": '#include "quiet.h"\nstatic int unrelated() { return 0; }\n',
    "src/common.h": "#pragma once\nenum pelk_format { V7_FORMAT, USTAR_FORMAT };\n",
    "src/format_v7.cpp": '#include "common.h"\nint row = V7_FORMAT;\n',
    "kuv/util.h": "#pragma once\nint kuv_util();\n",
    "kuv/util.cpp": '#include "kuv/util.h"\nint kuv_util() { return 0; }\n',
    "tapd/tapd.h": '#pragma once\nint tapd_main();\n',
    "tapd/tapd.cpp": '#include "tapd.h"\n#include "kuv/util.h"\nint tapd_main() { return kuv_util(); }\n',
}

CASES = [
    ("a header used for nothing",
     {"src/high.cpp": '#include "high.h"\n#include "low.h"\nint use() { return high_get() != nullptr; }\n'},
     ["src/high.cpp includes low.h but uses nothing it declares"]),
    ("names mentioned only in comments, strings or a body inside the header",
     {"src/other.cpp": '#include "low.h"\n// low_value(LOW_LIMIT)\n'
                       'const char* s = "low_rec LOW_A";\nint g() { return helper_in_body(1); }\n'},
     ["src/other.cpp includes low.h but uses nothing it declares"]),
    ("a name used through what the header includes",
     {"src/other.cpp": '#include "high.h"\nint g() { return low_value(nullptr, ""); }\n'},
     ["src/other.cpp includes high.h but uses nothing it declares",
      "src/other.cpp uses low_value of src/low.h but does not include it"]),
    # Whatever a .cpp file's own header includes, the file includes what it
    # uses itself; so does a header, and so does a unit test.
    ("a name that comes only through the file's own header",
     {"src/high.cpp": '#include "high.h"\nint use() { return LOW_LIMIT; }\n'},
     ["src/high.cpp uses LOW_LIMIT of src/low.h but does not include it"]),
    ("a member that comes only through another header",
     {"src/reader.cpp": '#include "high.h"\nint r() { return high_get()->low_field; }\n'},
     ["src/reader.cpp uses low_field of src/low.h but does not include it"]),
    ("a header using a name of what another header includes",
     {"src/mid.h": '#pragma once\n#include "high.h"\ninline bool mid() { return high_get() && LOW_B; }\n'},
     ["src/mid.h uses LOW_B of src/low.h but does not include it"]),
    ("a unit test using a name of what another header includes",
     {"tests/unit/test_high.cpp": '#include "high.h"\nint t() { return high_get() ? LOW_A : 0; }\n'},
     ["tests/unit/test_high.cpp uses LOW_A of src/low.h but does not include it"]),
    ("a member name another header in view declares too",
     {"src/mid.h": "#pragma once\nstruct mid_rec { int low_field; };\nmid_rec* mid_get();\n",
      "src/other.cpp": '#include "low.h"\n#include "mid.h"\nint g() { return mid_get()->low_field; }\n'},
     ["src/other.cpp includes low.h but uses nothing it declares"]),
    ("an include cycle",
     {"src/low.h": '#pragma once\n#include "high.h"\nstruct low_rec { int low_field; };\n'
                   "inline low_rec* low_of() { return high_get(); }\n"
                   "#define LOW_LIMIT 4\nenum { LOW_A };\nint low_value(int (*)(int), const char*);\n"},
     ["include cycle among: src/high src/low"]),
    ("a format enumerator outside the format table",
     {"src/other.cpp": '#include "common.h"\nbool v7(pelk_format f) { return f == V7_FORMAT; }\n'},
     ["src/other.cpp:2 names V7_FORMAT: outside the format table's rows (src/format*.cpp), "
      "the option table and its enum, ask the format's row"]),
    ("lib/ including more of src/ than it may",
     {"lib/svc.cpp": '#include "low.h"\nint svc() { return LOW_A; }\n'},
     ["lib/svc depends on src/low: lib/ uses only lib/, kuv/ and "
      "src/archive_device, src/common, src/header_block, src/tapeio"]),
    ("the support library including the archiver",
     {"kuv/util.cpp": '#include "kuv/util.h"\n#include "src/low.h"\nint kuv_util() { return LOW_A; }\n'},
     ["kuv/util.cpp includes src/low.h, a header of the archiver"]),
    ("the server including the archiver",
     {"tapd/tapd.cpp": '#include "tapd.h"\n#include "src/low.h"\nint tapd_main() { return LOW_A; }\n'},
     ["tapd/tapd.cpp includes src/low.h, a header of the archiver"]),
]


# Names that reach a file through another header's includes and are not
# missing there: the check cannot tell which header a name of two comes
# from, nor a name of the standard library or of the file's own from one of
# the project's.
NOT_MISSING = [
    ("a name two headers declare",
     {"src/low.h": CLEAN["src/low.h"] + "int low_shared();\n",
      "src/twin.h": "#pragma once\nint low_shared();\n",
      "src/other.cpp": '#include "high.h"\nint g() { return high_get() ? low_shared() : 0; }\n'}),
    ("names the file declares itself",
     {"src/other.cpp": '#include "high.h"\nstatic int low_value(int n) { return n; }\n'
                       "int g(int LOW_A) { const char* low_field = nullptr; "
                       "return high_get() && low_field ? low_value(LOW_A) : 0; }\n"}),
    ("a standard name or member a header declares too",
     {"src/low.h": CLEAN["src/low.h"] + "struct low_set { bool empty() const; int string; };\n",
      "src/other.cpp": '#include <string>\n#include "high.h"\n'
                       "bool g(std::string s) { return high_get() && s.empty(); }\n"}),
]


def run_check(files, objects=()):
    """Writes files into a fresh tree, compiles the sources named in objects
    (into a directory named as theirs, which gives an object its module),
    and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        built = []
        for source in objects:
            out = os.path.join(root, "build", source + ".o")
            os.makedirs(os.path.dirname(out), exist_ok=True)
            subprocess.run([COMPILER, "-c", "-o", out, os.path.join(root, source)], check=True)
            built.append(out)
        command = [sys.executable, CHECK, "--root", root] + (["--objects"] + built if built else [])
        result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode, result.stdout.splitlines()


COMPILER = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")


class CheckLayeringTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        status, lines = run_check(CLEAN)
        self.assertEqual((status, lines),
                         (0, ["layering ok: 8 modules, no cycle in the include graph, "
                              "no stale or missing include"]))

    def test_names_not_from_one_header_are_not_missing(self):
        for title, changes in NOT_MISSING:
            with self.subTest(title):
                status, lines = run_check({**CLEAN, **changes})
                self.assertEqual(status, 0, lines)

    @unittest.skipUnless(COMPILER and shutil.which("nm"), "needs a C++ compiler and nm")
    def test_link_cycle_is_reported(self):
        # Each file declares what it calls itself: the includes have no
        # cycle, the objects do.  The server's function of the same name,
        # though its object comes first, is the server's own.
        files = {
            "tapd/serve.cpp": "int ping(int n) { return n; }\n",
            "src/ping.cpp": "int pong(int);\nint ping(int n) { return n ? pong(n - 1) : 0; }\n",
            "src/pong.cpp": "int ping(int);\nint pong(int n) { return n ? ping(n - 1) : 1; }\n",
        }
        status, lines = run_check(files, objects=list(files))
        self.assertEqual((status, lines), (1, ["link cycle among: src/ping src/pong"]))

    def test_each_fault_is_reported(self):
        for title, changes, expected in CASES:
            with self.subTest(title):
                status, lines = run_check({**CLEAN, **changes})
                self.assertEqual((status, lines), (1, expected))


if __name__ == "__main__":
    unittest.main()
