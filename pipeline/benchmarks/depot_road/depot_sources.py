#!/usr/bin/python3
"""Copies real binaries of 64 KiB to 16 MiB into DEPOTS folders OUT/D0 ... until MIB are taken,
dealt round-robin: larger builds have more files, not larger ones.

  depot_sources.py OUT MIB DEPOTS
"""
import os
import shutil
import sys

out, limit, depots = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
taken, n = 0, 0
for top in ("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib"):
    for folder, _, files in sorted(os.walk(top)):
        for f in sorted(files):
            p = os.path.join(folder, f)
            if taken >= limit:
                break
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            s = os.path.getsize(p)
            if s < 65536 or s > (16 << 20) or taken + s > limit:
                continue
            d = os.path.join(out, "D%d" % (n % depots))
            os.makedirs(d, exist_ok=True)
            shutil.copyfile(p, "%s/%d_%s" % (d, n, f))
            taken += s
            n += 1
print("%d files, %.1f MiB in %d depots" % (n, taken / 1048576.0, depots))
