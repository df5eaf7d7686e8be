#!/usr/bin/env python3
"""Fails when the project's units include each other in a cycle.

A unit is a header and its source counted as one (same folder, same stem). Includes in double quotes are
resolved against src/, tests/ and the including file's own folder. Also checks that the kernel's folders
(each its own library) depend on each other one way only, and that each links the folders it includes.
"""
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEARCH = [os.path.join(ROOT, "src"), os.path.join(ROOT, "tests")]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
EXTS = (".hpp", ".cpp", ".inc", ".h")


def unit_of(path):
    return os.path.splitext(os.path.relpath(path, ROOT))[0]


def files():
    for top in ("src", "tests", "bench"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for n in names:
                if n.endswith(EXTS):
                    yield os.path.join(dirpath, n)


def resolve(inc, here):
    for base in [os.path.dirname(here)] + SEARCH:
        p = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(p):
            return p
    return None


def sccs(graph):
    index, low, stack, on, out, counter = {}, {}, [], set(), [], [0]
    sys.setrecursionlimit(100000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in list(graph):
        if v not in index:
            visit(v)
    return out


def main():
    units = defaultdict(set)
    folders = defaultdict(set)
    for f in files():
        u = unit_of(f)
        units.setdefault(u, set())
        with open(f, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for inc in INCLUDE.findall(text):
            target = resolve(inc, f)
            if target is None:
                continue
            v = unit_of(target)
            if v != u:
                units[u].add(v)
            a, b = os.path.dirname(u), os.path.dirname(v)
            if a.startswith("src/kernel/") and b.startswith("src/kernel/") and a != b:
                folders[a].add(b)
    failed = False
    # Each kernel folder is a library: what it includes from another kernel folder it must link.
    link = re.compile(r"tovel_kernel_([a-z_]+)")
    for folder, used in sorted(folders.items()):
        cmake = os.path.join(ROOT, folder, "CMakeLists.txt")
        declared = set()
        if os.path.isfile(cmake):
            with open(cmake, encoding="utf-8") as fh:
                declared = {"src/kernel/" + m for m in link.findall(fh.read())}
        for missing in sorted(used - declared):
            failed = True
            print(f"{folder} includes {missing} but does not link tovel_kernel_{os.path.basename(missing)}")
    for comp in sccs(units):
        failed = True
        print("include cycle among units: " + " <-> ".join(comp))
    for comp in sccs(folders):
        failed = True
        print("kernel folders depend on each other: " + " <-> ".join(comp))
    if failed:
        return 1
    print(f"no include cycles among {len(units)} units")
    return 0


if __name__ == "__main__":
    sys.exit(main())
