#!/usr/bin/env python3
"""Checks the layering of the sources.

A module is a .cpp/.h pair (same base name) in src/ or lib/.  A module
depends on another when one of its files includes the other's header.  The
check fails when:
  - the modules of src/ and lib/ depend on each other in a cycle (every
    cycle is printed, as the modules of each strongly connected component);
  - a file of the support library kuv/ includes a header of src/ or lib/;
  - a file of tapd/ includes a header of src/ or lib/ (the two programs
    share only the support library).

    tests/check_layering.py [--root DIR] [--graph]
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ARCHIVER_DIRS = ("src", "lib")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--graph", action="store_true", help="print every dependency")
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

    for component in strongly_connected(graph):
        failures.append("include cycle among: " + " ".join(component))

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

    if args.graph:
        for name in sorted(graph):
            print("%s: %s" % (name, " ".join(sorted(graph[name]))))
    for f in failures:
        print(f)
    if failures:
        return 1
    print("layering ok: %d modules, no cycle" % len(graph))
    return 0


if __name__ == "__main__":
    sys.exit(main())
