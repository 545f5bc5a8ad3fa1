#!/usr/bin/env python3
"""Fails when a source file includes a header of a library above its own.

The libraries and their order, bottom to top, are the add_subdirectory()
lines of src/CMakeLists.txt; each names the library's folder. A file belongs
to the library of the longest folder that contains it, so a library inside
another library's folder owns its own files. A quoted include names a path
below src/ (or beside the including file); it may point into the file's own
library or one listed earlier.

Read as folders, the tree must show the same: the top-level folders of src/
include each other one way only, so a library nested in another's folder is
one built on it, never one a library of another folder builds on.

Usage: check_layers.py [project root]   (default: the folder above scripts/)
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
SUBDIRECTORY = re.compile(r"^\s*add_subdirectory\(\s*([^\s)]+)\s*\)", re.MULTILINE)
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(src):
    """Library folders (relative to src, '/'-separated), bottom to top."""
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    # Comments may mention add_subdirectory too.
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    return [folder.strip("/") for folder in SUBDIRECTORY.findall(text)]


def layer_of(relative_path, layers):
    """Index of the library owning the file, or None when none does."""
    best = None
    best_length = 0
    for index, folder in enumerate(layers):
        if relative_path.startswith(folder + "/") and (best is None or len(folder) > best_length):
            best, best_length = index, len(folder)
    return best


def resolve(src, including_dir, name):
    """The included file relative to src, or None when it is not in src."""
    for base in (src, including_dir):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            relative = os.path.relpath(candidate, src)
            if not relative.startswith(".."):
                return relative.replace(os.sep, "/")
    return None


def folder_cycles(edges):
    """The groups of top-level folders that include each other round in a
    circle (strongly connected, more than one folder), each sorted."""
    graph = {}
    for (a, b) in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(start):
        # Iterative Tarjan: folders are few, but keep the stack flat anyway.
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(groups)


def check(root):
    """Returns (problems, include count); each problem is one report line."""
    src = os.path.join(root, "src")
    layers = read_layers(src)
    if not layers:
        return ["src/CMakeLists.txt: no add_subdirectory() lines"], 0
    problems = []
    count = 0
    # (including top-level folder, included one) -> the first such include.
    folder_edges = {}
    for directory, subdirs, files in os.walk(src):
        subdirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            own = layer_of(relative, layers)
            if own is None:
                problems.append(f"src/{relative}: not inside any library folder of src/CMakeLists.txt")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = QUOTED_INCLUDE.match(line)
                    if not match:
                        continue
                    count += 1
                    target = resolve(src, directory, match.group(1))
                    if target is None:
                        continue  # outside src: a system or package header
                    theirs = layer_of(target, layers)
                    if theirs is None or theirs > own:
                        above = layers[theirs] if theirs is not None else "no library"
                        problems.append(
                            f"src/{relative}:{number}: includes \"{match.group(1)}\" of {above}, "
                            f"which is not below {layers[own]}"
                        )
                    edge = (relative.split("/")[0], target.split("/")[0])
                    if edge[0] != edge[1]:
                        folder_edges.setdefault(edge, f"src/{relative}:{number}")
    for group in folder_cycles(folder_edges):
        members = set(group)
        examples = [f"{a} -> {b} ({where})" for (a, b), where in sorted(folder_edges.items())
                    if a in members and b in members]
        problems.append(f"folders {', '.join(group)} of src/ include each other round: " + "; ".join(examples))
    return problems, count


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems, count = check(root)
    for problem in problems:
        print(problem)
    upward = [problem for problem in problems if not problem.startswith("folders ")]
    if upward:
        print(f"{len(upward)} include(s) point up the layers (order: src/CMakeLists.txt)")
    if len(upward) < len(problems):
        print(f"{len(problems) - len(upward)} group(s) of folders include each other")
    if problems:
        return 1
    print(f"{count} includes checked; every one points to its own library or a lower one, "
          "and the folders of src/ include each other one way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
