#!/usr/bin/env python3
"""Runs check_layers.py on small fixture trees made in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# Bottom to top: base, mid, top/inner (a library inside top's folder), top.
ORDER = """# Layers, bottom to top; add_subdirectory(top) in a comment does not count.
add_subdirectory(base)
add_subdirectory(mid)
add_subdirectory(top/inner)
add_subdirectory(top)
"""

CLEAN = {
    "src/CMakeLists.txt": ORDER,
    "src/base/Base.h": "#pragma once\n#include <string>\n",
    "src/base/Base.cpp": '#include "base/Base.h"\n',
    "src/mid/Mid.h": '#pragma once\n#include "base/Base.h"\n',
    "src/mid/Mid.cpp": '#include "mid/Mid.h"\n#include "Mid.h"\n#include "sqlite3.h"\n',
    "src/top/inner/Inner.h": '#pragma once\n#include "mid/Mid.h"\n',
    "src/top/Top.cpp": '#include "top/inner/Inner.h"\n#include "base/Base.h"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return result.returncode, result.stdout


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_check(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("8 includes checked", out)

    def test_upward_includes_fail_with_file_and_line(self):
        cases = [
            # (file, text, expected report)
            ("src/base/Base.cpp", '#include "base/Base.h"\n#include "mid/Mid.h"\n',
             'src/base/Base.cpp:2: includes "mid/Mid.h" of mid, which is not below base'),
            # The inner library is below its outer folder's library.
            ("src/top/inner/Inner.h", '#pragma once\n\n#include "top/Top.h"\n',
             'src/top/inner/Inner.h:3: includes "top/Top.h" of top, which is not below top/inner'),
            # A path beside the including file counts as well.
            ("src/mid/Mid.cpp", '#  include "../top/Top.h"\n',
             'src/mid/Mid.cpp:1: includes "../top/Top.h" of top, which is not below mid'),
        ]
        for path, text, report in cases:
            with self.subTest(path=path):
                files = dict(CLEAN)
                files["src/top/Top.h"] = "#pragma once\n"
                files[path] = text
                code, out = run_check(files)
                self.assertEqual(code, 1, out)
                self.assertIn(report, out)
                self.assertIn("1 include(s) point up the layers", out)

    def test_file_outside_every_library_fails(self):
        files = dict(CLEAN)
        files["src/loose/Loose.cpp"] = '#include "base/Base.h"\n'
        code, out = run_check(files)
        self.assertEqual(code, 1, out)
        self.assertIn("src/loose/Loose.cpp: not inside any library folder", out)

    def test_folders_that_include_each_other_fail(self):
        # Every include points down the layers, but top/inner sits below mid:
        # read as folders, mid and top include each other.
        files = dict(CLEAN)
        files["src/CMakeLists.txt"] = ORDER.replace("add_subdirectory(mid)\nadd_subdirectory(top/inner)\n",
                                                    "add_subdirectory(top/inner)\nadd_subdirectory(mid)\n")
        files["src/top/inner/Inner.h"] = '#pragma once\n#include "base/Base.h"\n'
        files["src/mid/Mid.cpp"] = '#include "mid/Mid.h"\n#include "top/inner/Inner.h"\n'
        files["src/top/Top.cpp"] = '#include "mid/Mid.h"\n'
        code, out = run_check(files)
        self.assertEqual(code, 1, out)
        self.assertIn("folders mid, top of src/ include each other round: mid -> top (src/mid/Mid.cpp:2); "
                      "top -> mid (src/top/Top.cpp:1)", out)
        self.assertIn("1 group(s) of folders include each other", out)
        self.assertNotIn("point up the layers", out)

    def test_tree_without_layers_fails(self):
        files = dict(CLEAN)
        files["src/CMakeLists.txt"] = "# add_subdirectory(base)\n"
        code, out = run_check(files)
        self.assertEqual(code, 1, out)
        self.assertIn("no add_subdirectory() lines", out)


if __name__ == "__main__":
    unittest.main()
