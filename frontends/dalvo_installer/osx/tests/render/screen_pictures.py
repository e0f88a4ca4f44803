#!/usr/bin/env python3
"""Lays out one set of the installer's windows with kelv-screens, renders each page to a PNG with
scripts/render-screens and checks the pictures with scripts/check-screens (button pixels #814EFA,
corners #FBFBFB). Exit 77 (skipped) when chromium-headless-shell is not installed.

    screen_pictures.py <kelv-screens> <scripts folder> <set>
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    screens, scripts, which = sys.argv[1:4]
    if not (shutil.which("chromium-headless-shell") or
            os.access("/usr/bin/chromium-headless-shell", os.X_OK)):
        print("SKIPPED: needs chromium-headless-shell (Debian package chromium-headless-shell)")
        return 77
    folder = tempfile.mkdtemp(prefix="kelv-test-")
    try:
        subprocess.run([screens, "--set", which, folder], check=True, stdout=subprocess.DEVNULL)
        pages = sorted(glob.glob(os.path.join(folder, "*.html")))
        if not pages:
            print("no pages written")
            return 1
        subprocess.run([os.path.join(scripts, "render-screens")] + pages, check=True,
                       stdout=subprocess.DEVNULL)
        return subprocess.run([os.path.join(scripts, "check-screens"), folder]).returncode
    except subprocess.CalledProcessError as error:
        print("failed: %s" % error)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
