#!/usr/bin/env python3
# A benchmark's folder of random bytes: one large file "big.bin" and small
# files in numbered folders below "small".
# Usage: bench-workload.py ROOT BIG_MIB FOLDERS FILES_PER_FOLDER SMALL_KIB
import os
import sys

root, big_mib, folders, per_folder, small_kib = sys.argv[1], *map(int, sys.argv[2:6])
with open(os.path.join(root, "big.bin"), "wb") as f:
    for _ in range(big_mib):
        f.write(os.urandom(1 << 20))
folder_digits, file_digits = len(str(folders)), len(str(folders * per_folder))
for d in range(folders):
    folder = os.path.join(root, "small", "%0*d" % (folder_digits, d))
    os.makedirs(folder)
    for i in range(per_folder):
        with open(os.path.join(folder, "%0*d.bin" % (file_digits, d * per_folder + i)), "wb") as f:
            f.write(os.urandom(small_kib * 1024))
