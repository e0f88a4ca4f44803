#!/usr/bin/python3
"""Writes the fuzzer's seed corpus: deltas of the option table against the fixed source.

  make_corpus.py [OUT_DIR]      (default: corpus/ beside this script)

The fixed source is the one of fuzz_target.h. Deltas come from the pipeline's fixture tool.
"""

import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "..", "pipeline", "tests", "fixtures", "pipeline_fixture.py")

OPTIONS = {
    "default": [],
    "no-secondary": ["-S", "none"],
    "no-appheader": ["-A"],
    "no-checksum": ["-n"],
    "plain": ["-A", "-n", "-S", "none"],
    "small-windows": ["-W", "16384"],
    "fast": ["-0"],
    "best": ["-9"],
}


def fixed_source():
    out = bytearray(96 * 1024)
    x = 20240601
    for i in range(len(out)):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def targets(source):
    rng = random.Random(7)
    edited = bytearray(source)
    for _ in range(40):
        at = rng.randrange(len(edited) - 8)
        edited[at:at + 8] = rng.randbytes(8)
    edited[5000:5000] = rng.randbytes(2000)
    blocks = [source[i:i + 16384] for i in range(0, len(source), 16384)]
    rng.shuffle(blocks)
    text = "".join("line %d of the depot\n" % i for i in range(2000)).encode()
    return {"edits": bytes(edited), "shuffled": b"".join(blocks) + source[:3000],
            "text": text + source[-5000:] + text[:4000]}


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "source")
        with open(src, "wb") as f:
            f.write(fixed_source())
        for name, data in targets(fixed_source()).items():
            tgt = os.path.join(tmp, name)
            with open(tgt, "wb") as f:
                f.write(data)
            for label, options in OPTIONS.items():
                out = os.path.join(out_dir, "%s-%s.vcdiff" % (name, label))
                subprocess.run([sys.executable, FIXTURE, "delta", "--source", src, "--target", tgt,
                                "--out", out, "--"] + options, check=True)
        # Windows without a source segment: new data only.
        out = os.path.join(out_dir, "text-nosource.vcdiff")
        subprocess.run([sys.executable, FIXTURE, "delta", "--target", os.path.join(tmp, "text"),
                        "--out", out], check=True)


if __name__ == "__main__":
    main()
