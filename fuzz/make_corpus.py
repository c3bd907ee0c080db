#!/usr/bin/env python3
"""Writes the seed corpus of the index-file fuzzer: small valid files of every
kind (flat; IVF raw and PQ, untrained and trained, ADC and SDC; HNSW graphs;
refine over each base; with the caller's ids and with removals' gaps; measuring
by inner product or cosine), built byte by byte from the file layout with nothing but the
standard library. The tests load every seed with lumo and check that saving it gives
back the same bytes, so a seed that drifts from the format fails a test.

usage: make_corpus.py OUTPUT_DIR
"""
import os
import random
import struct
import sys

MAGIC = b"LUMO"
VERSION = 1
EXTENDED = 0x00010000  # version 1 with extensions, one bit each:
WITH_IDS = 0x1  # the caller's ids or removals: ids follow
WITH_METRIC = 0x2  # IP or Cosine: the metric byte opens the body
VERSION_IDS = EXTENDED | WITH_IDS
FLAT, IVF, REFINE, HNSW = 1, 2, 3, 4
ASSIGNED, CALLER = 1, 2
IP, COSINE = 1, 2


def version(ids=False, metric=None):
    if not ids and metric is None:
        return VERSION
    return EXTENDED | (WITH_IDS if ids else 0) | (WITH_METRIC if metric is not None else 0)


def u8(v):
    return struct.pack("<B", v)


def u32s(values):
    return struct.pack("<%dI" % len(values), *values)


def u64(v):
    return struct.pack("<Q", v)


def header(kind, version=VERSION):
    return MAGIC + struct.pack("<I", version) + u8(kind)


def i64_array(values):
    return u64(len(values)) + struct.pack("<%dq" % len(values), *values)


def id_map(mode, next_seq, removed, ids=None):
    """The ids block of a flat or refine body: mode, next sequence number,
    removed sequence numbers, and for the caller's ids every row's."""
    out = u8(mode) + u64(next_seq) + i64_array(removed)
    return out + (i64_array(ids) if mode == CALLER else b"")


def f32_array(values):
    return u64(len(values)) + struct.pack("<%df" % len(values), *values)


def u32_array(values):
    return u64(len(values)) + u32s(values)


def u8_array(values):
    return u64(len(values)) + bytes(values)


def flat(dim, rows, ids_block=None, metric=None):
    floats = [x for row in rows for x in row]
    body = (b"" if metric is None else u8(metric)) + u64(dim) + u64(len(rows)) + f32_array(floats)
    return header(FLAT, version(ids_block is not None, metric)) + body + (ids_block or b"")


def codebook(dim, m, k, rng, zero=False):
    count = k * dim  # m slices of k centroids of dim / m floats
    values = [0.0] * count if zero else [round(rng.uniform(-1, 1), 3) for _ in range(count)]
    return u64(dim) + u64(m) + u64(k) + f32_array(values)


def ivf(dim, rows, rng, nlist=100, nprobe=3, trained=True, pq=None, pq_distance=0, ids=None,
        caller=False, metric=None, next_id=None):
    """rows are stored round-robin over a few lists; pq = (m, k) stores random codes.
    ids: the stored ids (assigned ones with gaps, or with caller=True the
    caller's); the file then carries the ids block before the lists, whose
    next id is next_id (by default one past the highest assigned id)."""
    if not trained:
        assert not rows
    body = (b"" if metric is None else u8(metric)) + u64(dim) + u64(nlist) + u64(nprobe)
    body += u64(len(rows))
    body += u8(1 if trained else 0) + u8(pq_distance)
    centroids = [round(rng.uniform(-2, 2), 3) for _ in range(nlist * dim)] if trained else []
    body += f32_array(centroids)
    if pq is None:
        body += u8(0)
    else:
        m, k = pq
        body += u8(1) + codebook(dim, m, k, rng, zero=not trained)
    if ids is not None:
        if caller:
            next_id = 0
        elif next_id is None:
            next_id = max(ids) + 1
        body += u8(CALLER if caller else ASSIGNED) + u64(next_id)
    lists = {}
    for i, row in enumerate(rows):
        lists.setdefault((7 * i) % nlist, []).append((i if ids is None else ids[i], row))
    for c in range(nlist):
        entries = lists.get(c, [])
        body += (i64_array if caller else u32_array)([i for i, _ in entries])
        if pq is None:
            body += f32_array([x for _, row in entries for x in row])
        else:
            body += u8_array([rng.randrange(pq[1]) for _ in entries for _ in range(pq[0])])
    return header(IVF, version(ids is not None, metric)) + body


def hnsw(dim, rows, levels=None, m=2, ids_block=None, inserted=None, metric=None):
    """A graph in which every node links to the next nodes of its level in
    a ring, as many as a list holds (2m on level 0, m above); the entry point
    is the first node of the top level. Lists are stored at their full
    stride, unused slots 0."""
    n = len(rows)
    levels = levels or [0] * n
    top = max(levels, default=0)
    entry = levels.index(top) if n else 0

    def block(node, level, cap):
        members = [v for v in range(n) if levels[v] >= level]
        at = members.index(node)
        linked = (members[at + 1:] + members[:at])[:cap]
        return [len(linked)] + linked + [0] * (cap - len(linked))

    links0 = [x for i in range(n) for x in block(i, 0, 2 * m)]
    upper = [x for i in range(n) for level in range(1, levels[i] + 1) for x in block(i, level, m)]
    body = (b"" if metric is None else u8(metric)) + u64(dim) + u64(m) + u64(10) + u64(4) + u64(99)
    body += u64(n if inserted is None else inserted) + u64(n) + u64(entry) + u64(top)
    body += u8_array(levels) + u32_array(links0) + u32_array(upper)
    body += f32_array([x for row in rows for x in row])
    return header(HNSW, version(ids_block is not None, metric)) + body + (ids_block or b"")


def refine(base, dim, rows, k_factor=2, ids_block=None):
    floats = [x for row in rows for x in row]
    body = u64(k_factor) + u64(len(rows)) + base + f32_array(floats)
    if ids_block is None:
        return header(REFINE) + body
    return header(REFINE, VERSION_IDS) + body + ids_block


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

    # The caller's ids (repeats allowed) and removals' gaps.
    out["flat_ids"] = flat(3, r3, id_map(CALLER, 8, [1, 4], [9, 3, 3, 70, 0, 12]))
    out["flat_removed"] = flat(3, r3, id_map(ASSIGNED, 9, [0, 2, 7]))
    out["ivf_raw_ids"] = ivf(4, r4, rng, ids=[5, 5, 11, 0, 3, 99, 7, 8, 2], caller=True)
    out["ivf_pq_removed"] = ivf(4, r4, rng, pq=(2, 4), ids=[0, 1, 3, 4, 6, 9, 10, 11, 14])
    out["refine_flat_ids"] = refine(flat(3, r3, id_map(ASSIGNED, 7, [2])), 3, r3,
                                    ids_block=id_map(CALLER, 7, [2], [4, 4, 1, 0, 8, 2]))
    out["refine_ivf_removed"] = refine(ivf(4, r4, rng, ids=[1, 2, 3, 5, 6, 7, 8, 10, 12]), 4, r4,
                                       ids_block=id_map(ASSIGNED, 13, [0, 4, 9, 11]))
    # The highest ids removed: the next id lies past every stored one, in the
    # base as in the wrapper.
    out["refine_ivf_top_removed"] = refine(ivf(4, r4, rng, ids=list(range(9)), next_id=11), 4, r4,
                                           ids_block=id_map(ASSIGNED, 11, [9, 10]))

    # Inner product and cosine, alone and with ids.
    out["flat_ip"] = flat(3, r3, metric=IP)
    out["flat_cosine_ids"] = flat(3, r3, id_map(CALLER, 6, [], [3, 1, 4, 1, 5, 9]), metric=COSINE)
    out["ivf_raw_ip"] = ivf(4, r4, rng, metric=IP)
    out["ivf_pq_sdc_cosine"] = ivf(4, r4, rng, pq=(2, 4), pq_distance=1, metric=COSINE)
    out["ivf_pq_ip_removed"] = ivf(4, r4, rng, pq=(4, 2), ids=[0, 2, 3, 4, 5, 6, 7, 8, 9],
                                   metric=IP)
    out["refine_ivf_pq_cosine"] = refine(ivf(4, r4, rng, pq=(2, 4), metric=COSINE), 4, r4)

    # Graphs: empty, with upper levels, by inner product and cosine, with
    # the caller's ids and with removals' gaps, and as a refine base.
    levels = [0, 1, 0, 2, 0, 1]
    out["hnsw_empty"] = hnsw(3, [])
    out["hnsw"] = hnsw(3, r3, levels)
    out["hnsw_m3"] = hnsw(4, r4, [0, 0, 1, 0, 0, 0, 1, 0, 0], m=3)
    out["hnsw_ip"] = hnsw(3, r3, levels, metric=IP)
    out["hnsw_cosine_ids"] = hnsw(3, r3, levels, ids_block=id_map(CALLER, 6, [], [3, 1, 4, 1, 5, 9]),
                                  inserted=6, metric=COSINE)
    out["hnsw_removed"] = hnsw(3, r3, [1, 0, 0, 1, 0, 0], ids_block=id_map(ASSIGNED, 9, [0, 2, 7]),
                               inserted=9)
    out["refine_hnsw"] = refine(hnsw(3, r3, levels), 3, r3)
    out["refine_hnsw_removed"] = refine(
        hnsw(3, r3, levels, ids_block=id_map(ASSIGNED, 8, [2, 7]), inserted=8), 3, r3,
        ids_block=id_map(ASSIGNED, 8, [2, 7]))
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
