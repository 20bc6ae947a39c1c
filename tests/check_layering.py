#!/usr/bin/env python3
"""Checks the layering of the sources.

A module is a .cpp/.h pair (same base name) in src/ or lib/.  A module
depends on another when one of its files includes the other's header.
Dependencies run one way: the driver and the operations above, the header
codecs and the record buffer below them, the diagnostics and the support
library under everything; a call that must go back up goes through a hook
that the upper module installs.  The check fails when:
  - the modules of src/ and lib/ depend on each other in a cycle (every
    cycle is printed, as the modules of each strongly connected component);
  - a module of lib/ depends on src/ other than LIB_MAY_USE: lib/ holds the
    archiver's services that know nothing of archive contents (diagnostics,
    string sets and safe names, default options, backup choices, the remote
    tape client), used by src/ and using only kuv/, the settings and the
    archive-device interface;
  - a file of the support library kuv/ includes a header of src/ or lib/;
  - a file of tapd/ includes a header of src/ or lib/ (the two programs
    share only the support library).

With --objects, the same holds for the link graph, where the files of kuv/
are modules too: a module depends on another when its object file uses a
symbol the other's object defines (so a function declared in one header and
defined in another module's file, or a template of the walker inlined into
its callers, counts too).

    tests/check_layering.py [--root DIR] [--graph] [--objects FILE.o...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# What lib/ may use of src/: the settings and the archive-device interface.
LIB_MAY_USE = {"src/common", "src/archive_device", "src/tapeio"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ARCHIVER_DIRS = ("src", "lib")
# The link graph takes in the support library too.
LINK_DIRS = ARCHIVER_DIRS + ("kuv",)


def modules_of(root, directory):
    """Maps each module of directory to its files."""
    found = {}
    path = os.path.join(root, directory)
    if not os.path.isdir(path):
        return found
    for name in sorted(os.listdir(path)):
        base, ext = os.path.splitext(name)
        if ext in (".cpp", ".h"):
            found.setdefault(base, []).append(os.path.join(path, name))
    return found


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def strongly_connected(graph):
    """Tarjan's algorithm; returns the components of more than one module."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return result


def module_of_object(path):
    """src/buffer for .../src/buffer.cpp.o; None for files outside src/, lib/ and kuv/."""
    directory = os.path.basename(os.path.dirname(path))
    if directory not in LINK_DIRS:
        return None
    return directory + "/" + os.path.basename(path).split(".")[0]


def link_graph(objects):
    """The modules' dependencies by the symbols their objects use."""
    defined, used = {}, {}
    for path in objects:
        module = module_of_object(path)
        if not module:
            continue
        out = subprocess.run(["nm", "--defined-only", "-g", path], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            # Strong definitions only: inline functions and templates are
            # weak, defined again in every object that uses them.
            if len(parts) == 3 and parts[1] in "TDBR":
                defined.setdefault(parts[2], module)
        out = subprocess.run(["nm", "-u", path], capture_output=True, text=True, check=True).stdout
        used.setdefault(module, set()).update(line.split()[-1] for line in out.splitlines() if line.strip())
    graph = {}
    for module, symbols in used.items():
        deps = graph.setdefault(module, set())
        for symbol in symbols:
            owner = defined.get(symbol)
            if owner and owner != module:
                deps.add(owner)
    return graph


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--graph", action="store_true", help="print every dependency")
    parser.add_argument("--objects", nargs="*", default=[], help="object files of src/ and lib/")
    args = parser.parse_args()
    root = args.root

    # Header base name -> module, for the archiver's own headers.
    archiver = {}
    for directory in ARCHIVER_DIRS:
        for module in modules_of(root, directory):
            archiver[module] = directory + "/" + module

    def target(header):
        if "/" in header:
            return None  # "kuv/..." and the like: another layer
        base = os.path.splitext(header)[0]
        return archiver.get(base)

    failures = []
    graph = {}
    for directory in ARCHIVER_DIRS:
        for module, files in modules_of(root, directory).items():
            name = directory + "/" + module
            deps = graph.setdefault(name, set())
            for path in files:
                for header in includes(path):
                    t = target(header)
                    if t and t != name:
                        deps.add(t)

    if args.graph:
        for name in sorted(graph):
            print("%s: %s" % (name, " ".join(sorted(graph[name]))))
    for name in sorted(graph):
        if name.startswith("lib/"):
            for dep in sorted(graph[name]):
                if dep.startswith("src/") and dep not in LIB_MAY_USE:
                    failures.append("%s depends on %s: lib/ uses only lib/, kuv/ and %s" %
                                    (name, dep, ", ".join(sorted(LIB_MAY_USE))))
    for component in strongly_connected(graph):
        failures.append("include cycle among: " + " ".join(component))

    if args.objects and not shutil.which("nm"):
        print("nm not found: the link graph is not checked")
    elif args.objects:
        links = link_graph(args.objects)
        for component in strongly_connected(links):
            failures.append("link cycle among: " + " ".join(component))

    for directory in ("kuv", "tapd"):
        for module, files in modules_of(root, directory).items():
            for path in files:
                for header in includes(path):
                    base = os.path.splitext(os.path.basename(header))[0]
                    local = os.path.join(os.path.dirname(path), os.path.basename(header))
                    if header.startswith(("src/", "lib/")) or (
                            "/" not in header and not os.path.exists(local) and base in archiver):
                        failures.append("%s includes %s, a header of the archiver" %
                                        (os.path.relpath(path, root), header))

    for f in failures:
        print(f)
    if failures:
        return 1
    print("layering ok: %d modules, no cycle" % len(graph))
    return 0


if __name__ == "__main__":
    sys.exit(main())
