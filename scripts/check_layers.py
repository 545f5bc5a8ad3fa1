#!/usr/bin/env python3
"""Fails when a source file includes a header of a library above its own.

The libraries and their order, bottom to top, are the add_subdirectory()
lines of src/CMakeLists.txt; each names the library's folder. A file belongs
to the library of the longest folder that contains it, so a library inside
another library's folder owns its own files. A quoted include names a path
below src/ (or beside the including file); it may point into the file's own
library or one listed earlier.

Usage: check_layers.py [project root]   (default: the folder above scripts/)
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
SUBDIRECTORY = re.compile(r"^\s*add_subdirectory\(\s*([^\s)]+)\s*\)", re.MULTILINE)
JOINED = re.compile(r"^\s*quorbel_join_folder\(\s*([^\s)]+)\s+([^\s)]+)\s*\)", re.MULTILINE)
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(src):
    """Library folders (relative to src, '/'-separated), bottom to top, and
    the folders joined to one of them (folder -> host folder)."""
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    # Comments may mention add_subdirectory too.
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    layers = [folder.strip("/") for folder in SUBDIRECTORY.findall(text)]
    joined = {folder.strip("/"): host.strip("/") for host, folder in JOINED.findall(text)}
    return layers, joined


def layer_of(relative_path, layers, joined=None):
    """Index of the library owning the file, or None when none does. A file
    of a joined folder counts as its host library's."""
    best = None
    best_length = 0
    candidates = [(folder, index) for index, folder in enumerate(layers)]
    for folder, host in (joined or {}).items():
        if host in layers:
            candidates.append((folder, layers.index(host)))
    for folder, index in candidates:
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


def check(root):
    """Returns (problems, include count); each problem is one report line."""
    src = os.path.join(root, "src")
    layers, joined = read_layers(src)
    if not layers:
        return ["src/CMakeLists.txt: no add_subdirectory() lines"], 0
    problems = []
    count = 0
    for directory, subdirs, files in os.walk(src):
        subdirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            own = layer_of(relative, layers, joined)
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
                    theirs = layer_of(target, layers, joined)
                    if theirs is None or theirs > own:
                        above = layers[theirs] if theirs is not None else "no library"
                        problems.append(
                            f"src/{relative}:{number}: includes \"{match.group(1)}\" of {above}, "
                            f"which is not below {layers[own]}"
                        )
    return problems, count


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems, count = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) point up the layers (order: src/CMakeLists.txt)")
        return 1
    print(f"{count} includes checked; every one points to its own library or a lower one")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
