#!/usr/bin/env python3
"""Writes the seed corpus of the index-file fuzzer: small valid files of every
kind (flat; IVF raw and PQ, untrained and trained, ADC and SDC; refine over each
base), built byte by byte from the file layout with nothing but the standard
library. The tests load every seed with lumo and check that saving it gives
back the same bytes, so a seed that drifts from the format fails a test.

usage: make_corpus.py OUTPUT_DIR
"""
import os
import random
import struct
import sys

MAGIC = b"LUMO"
VERSION = 1
FLAT, IVF, REFINE = 1, 2, 3


def u8(v):
    return struct.pack("<B", v)


def u32s(values):
    return struct.pack("<%dI" % len(values), *values)


def u64(v):
    return struct.pack("<Q", v)


def header(kind):
    return MAGIC + struct.pack("<I", VERSION) + u8(kind)


def f32_array(values):
    return u64(len(values)) + struct.pack("<%df" % len(values), *values)


def u32_array(values):
    return u64(len(values)) + u32s(values)


def u8_array(values):
    return u64(len(values)) + bytes(values)


def flat(dim, rows):
    floats = [x for row in rows for x in row]
    return header(FLAT) + u64(dim) + u64(len(rows)) + f32_array(floats)


def codebook(dim, m, k, rng, zero=False):
    count = k * dim  # m slices of k centroids of dim / m floats
    values = [0.0] * count if zero else [round(rng.uniform(-1, 1), 3) for _ in range(count)]
    return u64(dim) + u64(m) + u64(k) + f32_array(values)


def ivf(dim, rows, rng, nlist=100, nprobe=3, trained=True, pq=None, pq_distance=0):
    """rows are stored round-robin over a few lists; pq = (m, k) stores random codes."""
    if not trained:
        assert not rows
    body = u64(dim) + u64(nlist) + u64(nprobe) + u64(len(rows))
    body += u8(1 if trained else 0) + u8(pq_distance)
    centroids = [round(rng.uniform(-2, 2), 3) for _ in range(nlist * dim)] if trained else []
    body += f32_array(centroids)
    if pq is None:
        body += u8(0)
    else:
        m, k = pq
        body += u8(1) + codebook(dim, m, k, rng, zero=not trained)
    lists = {}
    for i, row in enumerate(rows):
        lists.setdefault((7 * i) % nlist, []).append((i, row))
    for c in range(nlist):
        entries = lists.get(c, [])
        body += u32_array([i for i, _ in entries])
        if pq is None:
            body += f32_array([x for _, row in entries for x in row])
        else:
            body += u8_array([rng.randrange(pq[1]) for _ in entries for _ in range(pq[0])])
    return header(IVF) + body


def refine(base, dim, rows, k_factor=2):
    floats = [x for row in rows for x in row]
    return header(REFINE) + u64(k_factor) + u64(len(rows)) + base + f32_array(floats)


def seeds():
    rng = random.Random(20240607)

    def rows(n, dim):
        return [[round(rng.uniform(-2, 2), 3) for _ in range(dim)] for _ in range(n)]

    out = {}
    r3 = rows(6, 3)
    out["flat_empty"] = flat(3, [])
    out["flat_dim1"] = flat(1, rows(3, 1))
    out["flat"] = flat(3, r3)
    out["refine_flat"] = refine(flat(3, r3), 3, r3)
    out["refine_flat_empty"] = refine(flat(3, []), 3, [], k_factor=5)

    r4 = rows(9, 4)
    out["ivf_raw_untrained"] = ivf(2, [], rng, trained=False, nprobe=1)
    out["ivf_raw"] = ivf(4, r4, rng)
    out["ivf_raw_empty"] = ivf(4, [], rng, nprobe=100)
    out["ivf_pq_untrained"] = ivf(4, [], rng, trained=False, pq=(2, 4))
    out["ivf_pq_adc"] = ivf(4, r4, rng, pq=(2, 4))
    out["ivf_pq_sdc"] = ivf(4, r4, rng, pq=(4, 3), pq_distance=1)
    # Many wide slices on a short file: the SDC table (M * K * K floats) is 32
    # times the codebook, so it must not be built while loading.
    out["ivf_pq_wide"] = ivf(8, [r + r for r in r4], rng, pq=(8, 256), pq_distance=1)
    out["ivf_pq_k1"] = ivf(2, [r[:2] for r in r4[:3]], rng, pq=(1, 1))
    out["refine_ivf_raw"] = refine(ivf(4, r4, rng), 4, r4, k_factor=3)
    out["refine_ivf_raw_untrained"] = refine(ivf(2, [], rng, trained=False), 2, [])
    out["refine_ivf_pq_adc"] = refine(ivf(4, r4, rng, pq=(2, 4)), 4, r4)
    out["refine_ivf_pq_sdc"] = refine(ivf(4, r4, rng, pq=(2, 2), pq_distance=1), 4, r4)
    out["refine_ivf_pq_untrained"] = refine(ivf(4, [], rng, trained=False, pq=(1, 8)), 4, [])
    return out


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(argv[1], name + ".lumo"), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
