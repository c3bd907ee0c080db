"""A first look at lumo: exact, inverted-file and compressed search on real digits.

Run with `make demo` or `.venv/bin/python examples/quickstart.py`.
"""
from __future__ import annotations

import pathlib
import tempfile
import time

import numpy as np
from numpy.typing import NDArray

import lumo

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "mnist784.npy"

# 10,000 handwritten digits, 784 pixels each: 9,000 to search, 1,000 queries.
x = np.load(DATA).astype(np.float32)
base, queries = x[:9000], x[9000:]
k = 10
print(f"lumo {lumo.__version__}: {len(base)} vectors of dim {base.shape[1]}, "
      f"{len(queries)} queries, k = {k}, {lumo.num_threads()} threads")


def report(name: str, index: lumo.FlatIndex | lumo.IVFIndex | lumo.RefineIndex,
           exact_ids: NDArray[np.int64] | None = None) -> NDArray[np.int64]:
    t = time.perf_counter()
    ids, dists = index.batch_query(queries, k)
    qps = len(queries) / (time.perf_counter() - t)
    line = f"  {name:<28} {qps:>9,.0f} queries/s"
    if exact_ids is not None:
        recall = np.mean([len(set(a) & set(b)) / k for a, b in zip(ids, exact_ids)])
        line += f"   recall@{k} {recall:.3f}"
    print(line)
    return ids


# Exact search: every query scans every stored vector.
flat = lumo.FlatIndex(base.shape[1])
flat.add(base)
exact = report("FlatIndex (exact)", flat)

# Inverted file: k-means cells, a query scans the nprobe nearest cells.
ivf = lumo.IVFIndex(base.shape[1], nlist=100, nprobe=10)
ivf.train(base, max_iters=10, seed=1)
ivf.add(base)
report("IVFIndex nprobe=10", ivf, exact)

# Inverted file with product quantization: 16 bytes per vector instead of 3,136.
ivfpq = lumo.IVFIndex(base.shape[1], nlist=100, nprobe=10)
ivfpq.enable_pq(16)
ivfpq.train(base, max_iters=10, seed=1)
ivfpq.add(base)
report("IVFIndex + PQ16 (ADC)", ivfpq, exact)

# Re-ranking: fetch k * k_factor candidates from the compressed index and
# re-score them exactly.
# Any index kind can also be chosen at run time from plain settings.
opts = lumo.IndexOptions()
opts.nlist, opts.nprobe, opts.pq_subspaces = 100, 10, 16
refined_base = lumo.make_index(lumo.IndexType.IVF, base.shape[1], opts)
assert isinstance(refined_base, lumo.IVFIndex)  # what IndexType.IVF makes
refined_base.train(base, max_iters=10, seed=1)
refine = lumo.RefineIndex(refined_base, k_factor=10)
refine.add(base)
report("RefineIndex over IVF-PQ", refine, exact)

# One query, and the distances it reports (squared L2).
ids, dists = refine.query(queries[0], 3)
print(f"  nearest to query 0: ids {ids.tolist()}, squared L2 {dists.tolist()}")

# Save and load any index as one file.
with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "refine.lumo"
    refine.save(path)
    loaded = lumo.load(path)
    assert isinstance(loaded, lumo.RefineIndex)
    print(f"  saved {path.stat().st_size:,} bytes; loaded {type(loaded).__name__} "
          f"(base: {type(loaded.base).__name__}), same answers: "
          f"{np.array_equal(loaded.query(queries[0], 3)[0], ids)}")

# A standalone PQ codebook.
pq = lumo.PQCodebook(base.shape[1], 16)
pq.train(base[:2000], max_iters=10, seed=1)
code = pq.encode(queries[0])
table = pq.compute_adc_table(queries[0])
print(f"  PQ code of query 0: {code.tolist()}, ADC distance to that code "
      f"{pq.distance_adc(table, code):.0f}")
