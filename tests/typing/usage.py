"""Every public call of lumo, typed: mypy --strict checks this file (and the
examples) against the installed stubs, so that a stub that drifts from the
module, or from what callers write, fails the build."""
from __future__ import annotations

import copy
import pickle

import numpy as np
from numpy.typing import NDArray

import lumo

rows: NDArray[np.float32] = np.random.default_rng(0).standard_normal((400, 8)).astype(np.float32)
wide: NDArray[np.float64] = rows.astype(np.float64)  # converted by the bindings

assert lumo.__version__
distances: NDArray[np.float32] = lumo.l2_distance(rows[:3], rows[3:6])
cosines: NDArray[np.float32] = lumo.cosine_distance(wide[:3], wide[3:6])
lumo.set_num_threads(2)
threads: int = lumo.num_threads()

flat = lumo.FlatIndex(8, metric=lumo.Metric.Cosine)
flat.add(rows, ids=np.arange(400))
ids, dists = flat.query(rows[0], 5, allowed=[1, 2, 3])
batch_ids, batch_dists = flat.batch_query(wide[:4], 5)
removed: int = flat.remove([1, 2])
size: int = flat.size() + flat.dim() + len(flat)
metric: lumo.Metric = flat.metric
again: NDArray[np.float32] = flat.reconstruct([5, 6])

ivf = lumo.IVFIndex(8, 100, nprobe=4, metric="ip")
ivf.enable_pq(2, 16)
ivf.train(rows, max_iters=3, seed=1)
ivf.add(rows)
ivf.nprobe = 8
ivf.pq_distance = lumo.PQDistance.SDC
lists: NDArray[np.int64] = ivf.list_sizes()
described: str = repr(ivf) + str(ivf.nlist) + str(ivf.is_trained)

refine = lumo.RefineIndex(lumo.IVFIndex(8, 100), k_factor=4)
base = refine.base
if isinstance(base, lumo.IVFIndex):
    base.train(rows, seed=2)
refine.add(rows)
refine.k_factor = 2

graph = lumo.HNSWIndex(8, M=12, ef_construction=100, metric="cosine", seed=3)
graph.add(rows)
graph.ef_search = 32
graph_settings: int = graph.M + graph.ef_construction + graph.ef_search + graph.seed
graph_ids, _ = graph.batch_query(rows[:3], 5, allowed=np.arange(100))

options = lumo.IndexOptions()
options.nlist, options.pq_subspaces, options.metric = 100, 2, "cosine"
made = lumo.make_index(lumo.IndexType.Flat, 8, options)
options.hnsw_m, options.ef_search, options.seed = 8, 40, None
made_graph = lumo.make_index(lumo.IndexType.HNSW, 8, options)
made.add(rows)

refine.save("/tmp/lumo-typing.lumo")
loaded = lumo.load("/tmp/lumo-typing.lumo")
loaded_ids, _ = loaded.query(rows[1], 3)
from_bytes = lumo.loads(flat.to_bytes())
copied = copy.deepcopy(pickle.loads(pickle.dumps(ivf)))
copied.batch_query(rows[:2], 3)

pq = lumo.PQCodebook(8, 2, 16)
pq.train(rows, seed=3)
code: NDArray[np.uint8] = pq.encode(rows[0])
table: NDArray[np.float32] = pq.compute_adc_table(rows[1])
approx: float = pq.distance_adc(table, code) + pq.distance_sdc(code, code)
pq_again = lumo.PQCodebook.from_bytes(pq.to_bytes())
shape: int = pq_again.dim() + pq_again.num_subspaces() + pq_again.centroids_per_subspace()
