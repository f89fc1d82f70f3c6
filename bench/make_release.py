#!/usr/bin/env python3
"""Two client folders of a game whose engine was rebuilt: release 1 and release 2, in which every
file changed a little (its version string, and a few sections shifted by small insertions and
rewritten tables), as patch day brings them.

    make_release.py OUT_DIR [--files 1000] [--packs 3] [--pack-mib 12] [--seed 1]

Writes OUT_DIR/v1 and OUT_DIR/v2 with the same names. Files are 4 KiB to 2 MiB (most of them
small, as in a game's folder), of binary-like content: code-like runs drawn from a shared
vocabulary, tables of small integers, strings, and some incompressible bytes; packs are
"data/packN.kpk" with their index "data/packN.kix". Prints the totals.
"""
import argparse
import os
import random
import struct

KIB = 1024
MIB = 1024 * KIB
VERSION_1 = b"Build 4.12.0.20261201"
VERSION_2 = b"Build 4.12.1.20261216"


def code_pool(rng, size):
    # Instruction-like tokens: short byte strings that recur with skewed frequencies.
    vocab = [rng.randbytes(rng.randint(1, 8)) for _ in range(512)]
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    out = bytearray()
    while len(out) < size:
        out += b"".join(rng.choices(vocab, weights, k=4096))
    return bytes(out[:size])


def table(rng, n):
    base = rng.randrange(1 << 20)
    step = rng.randint(1, 64)
    return b"".join(struct.pack("<I", base + i * step + rng.randint(0, 3)) for i in range(n))


def strings(rng, n):
    words = [b"Actor", b"Render", b"Mesh", b"Sound", b"Quest", b"Item", b"Guild", b"Npc", b"Path"]
    return b"".join(b"%s%s_%d\0" % (rng.choice(words), rng.choice(words), rng.randrange(10000))
                    for _ in range(n))


def segments(rng, pool, size):
    # The file as a list of sections, so release 2 can shift some of them.
    out, total = [], 0
    while total < size:
        kind = rng.random()
        if kind < 0.65:
            n = rng.randint(256, 16 * KIB)
            at = rng.randrange(len(pool) - n)
            seg = pool[at:at + n]
        elif kind < 0.82:
            seg = table(rng, rng.randint(16, 1024))
        elif kind < 0.92:
            seg = strings(rng, rng.randint(4, 128))
        else:
            seg = rng.randbytes(rng.randint(64, 2 * KIB))
        out.append(seg)
        total += len(seg)
    return out


def file_pair(rng, pool, size):
    secs = segments(rng, pool, size)
    # The version string sits in a header and again in a few sections.
    marks = sorted(rng.sample(range(len(secs)), min(3, len(secs))))
    v1 = bytearray(VERSION_1)
    v2 = bytearray(VERSION_2)
    changed = list(secs)
    # A few shifted sections: small insertions, and tables rewritten with new offsets.
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(changed) + 1)
        changed.insert(at, rng.randbytes(rng.randint(16, 512)))
    for _ in range(rng.randint(0, 2)):
        at = rng.randrange(len(changed))
        changed[at] = table(rng, max(4, len(changed[at]) // 4))
    for part, out in ((secs, v1), (changed, v2)):
        version = VERSION_1 if out is v1 else VERSION_2
        for i, seg in enumerate(part):
            out += seg
            if i in marks:
                out += version
    return bytes(v1), bytes(v2)


def size_of(rng):
    # Most files small, a few near 2 MiB: 4 KiB * 512^(u^4).
    return int(4 * KIB * 512 ** (rng.random() ** 4))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--files", type=int, default=1000)
    p.add_argument("--packs", type=int, default=3)
    p.add_argument("--pack-mib", type=int, default=12)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rng = random.Random(a.seed)
    pool = code_pool(rng, 8 * MIB)
    totals = [0, 0]
    folders = ["bin", "data", "data/maps", "data/sound", "ui", "locale"]
    kinds = [".dll", ".dat", ".bin", ".map", ".snd", ".cfg", ".exe"]
    names = []
    for i in range(a.files):
        names.append("%s/file%04d%s" % (rng.choice(folders), i, rng.choice(kinds)))
    jobs = [(n, size_of(rng)) for n in names]
    jobs += [("data/pack%d.kpk" % i, a.pack_mib * MIB) for i in range(a.packs)]
    for name, size in jobs:
        v1, v2 = file_pair(rng, pool, size)
        write(os.path.join(a.out, "v1", name), v1)
        write(os.path.join(a.out, "v2", name), v2)
        totals[0] += len(v1)
        totals[1] += len(v2)
    for i in range(a.packs):
        for version, folder in ((1, "v1"), (2, "v2")):
            write(os.path.join(a.out, folder, "data/pack%d.kix" % i), b"pack index %d.%d\n" % (i, version))
    print("make_release: %d files and %d packs; release 1 %.1f MiB, release 2 %.1f MiB"
          % (a.files, a.packs, totals[0] / MIB, totals[1] / MIB))


if __name__ == "__main__":
    main()
