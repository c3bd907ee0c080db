#!/usr/bin/env python3
"""Benchmark every lumo index kind on a data set, optionally beside peer libraries.

For each index kind (Flat, IVF with raw lists, IVF-PQ scored by ADC and by SDC,
re-ranking over IVF-PQ, the HNSW graph) the report builds the index through the public
Python API with the run's metric, sweeps its search settings (nprobe, k_factor, ef) and
measures build time, batch queries per second, single-query latency, recall@1 and
recall@10 against the exact neighbours under that metric, stored bytes per vector and
memory.
It prints its tables, writes a recall-vs-QPS plot and the raw figures as JSON to the
output folder.

With no data named it runs both standard data sets in data/: the MNIST sample by L2
(reports/mnist.*) and the sentence embeddings by cosine distance (reports/minilm.*).

  python benchmarks/report.py                       # MNIST by L2, then embeddings by cosine
  python benchmarks/report.py --dataset minilm --metric ip
  python benchmarks/report.py --synthetic 100000,128
  python benchmarks/report.py --data base.fvecs --queries query.fvecs --metric cosine
  python benchmarks/report.py --peers               # add faiss-cpu / hnswlib if installed
  python benchmarks/report.py --scale 1m --peers    # 1,000,000 x 128 clustered, nlist 4096
"""
from __future__ import annotations

import argparse
import contextlib
import ctypes
import gc
import json
import math
import os
import pathlib
import platform
import sys
import tempfile
import time

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = REPO / "data"
# The standard data sets and the metric each is searched by unless --metric says
# otherwise. MNIST holds its last rows out as queries.
DATASETS = {
    "mnist": {"base": DATA / "mnist784.npy", "queries": None, "metric": "l2"},
    "minilm": {"base": DATA / "debian-minilm384_base.npy",
               "queries": DATA / "debian-minilm384_queries.npy", "metric": "cosine"},
}
# Distances, smaller = closer: l2 squared L2, ip 1 - <q, x>, cosine 1 - cos(q, x).
METRICS = ("l2", "ip", "cosine")
LUMO_METRICS = {"l2": "L2", "ip": "IP", "cosine": "Cosine"}
# Presets of --scale: option values, each overridden by the option given itself.
SCALES = {
    "1m": {"synthetic": "1000000,128", "clusters": 1000, "nlist": 4096, "train_rows": 204800,
           "max_iters": 10, "num_queries": 1000, "name": "scale-1m"},
}
K = 10  # neighbours per query; recall@1 and recall@10 both come from these

# ---------------------------------------------------------------------------
# Data


def read_vecs(path, dtype):
    """Read a .fvecs (float32) or .bvecs (uint8) file: per row an int32 dimension, then the row."""
    raw = np.fromfile(path, dtype=np.uint8)
    itemsize = np.dtype(dtype).itemsize
    if raw.size < 4:
        raise ValueError(f"{path}: empty or truncated vecs file")
    dim = int(raw[:4].view("<i4")[0])
    record = 4 + dim * itemsize
    if dim <= 0 or raw.size % record:
        raise ValueError(f"{path}: not a vecs file of {np.dtype(dtype).name} rows")
    rows = raw.reshape(-1, record)
    if (rows[:, :4].copy().view("<i4").ravel() != dim).any():
        raise ValueError(f"{path}: rows of different dimensions")
    return rows[:, 4:].copy().view(np.dtype(dtype).newbyteorder("<")).astype(dtype)


def load_matrix(path):
    """A (rows, dim) float32 matrix from .npy (float32 or uint8), .fvecs or .bvecs."""
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix == ".npy":
        x = np.load(path, mmap_mode="r")
        if x.ndim != 2 or not (np.issubdtype(x.dtype, np.floating)
                               or np.issubdtype(x.dtype, np.integer)):
            raise ValueError(f"{path}: need a 2-D float32 or uint8 matrix, got {x.dtype} {x.shape}")
    elif suffix == ".fvecs":
        x = read_vecs(path, np.float32)
    elif suffix == ".bvecs":
        x = read_vecs(path, np.uint8)
    else:
        raise ValueError(f"{path}: unknown format (use .npy, .fvecs or .bvecs)")
    return np.ascontiguousarray(x, dtype=np.float32)


def gaussian_mixture(n, dim, n_queries, seed=1234, clusters=100):
    """n base rows and n_queries query rows from one fixed-seed Gaussian mixture."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    spread = rng.uniform(0.3, 0.7, clusters).astype(np.float32)

    def draw(m):
        which = rng.integers(0, clusters, m)
        noise = rng.standard_normal((m, dim), dtype=np.float32)
        return centres[which] + noise * spread[which, None]

    return draw(n), draw(n_queries)


def default_nlist(n):
    """About 4 * sqrt(n) coarse clusters, at least 100 (the IVF minimum)."""
    return max(100, int(round(4 * math.sqrt(n))))


def default_subspaces(dim):
    """PQ slices of about 8 components: the divisor of dim nearest dim / 8."""
    divisors = [m for m in range(1, dim + 1) if dim % m == 0]
    return min(divisors, key=lambda m: (abs(m - dim / 8), m))


def nprobe_sweep(nlist):
    """1, 2, 4, ... and nlist itself."""
    values, p = [], 1
    while p < nlist:
        values.append(p)
        p *= 2
    return values + [nlist]


# ---------------------------------------------------------------------------
# Figures


def recall_at(found, truth):
    """(recall@1, recall@10) of found ids against the exact ids, row by row."""
    found = np.asarray(found)
    truth = np.asarray(truth)
    r1 = float(np.mean(found[:, 0] == truth[:, 0]))
    kk = min(10, truth.shape[1], found.shape[1])
    hits = (found[:, :kk, None] == truth[:, None, :kk]).any(axis=2)
    return r1, float(hits.sum(axis=1).mean() / kk)


def unit_rows(x):
    """Rows scaled to unit L2 length in x's dtype (norms taken in float64); zero rows stay zero."""
    norms = np.linalg.norm(np.asarray(x, dtype=np.float64), axis=-1, keepdims=True)
    return np.ascontiguousarray(x / np.where(norms > 0, norms, 1.0), dtype=x.dtype)


def pair_distances(queries, rows, metric):
    """Distance of each query to each of its own rows: (nq, d) and (nq, m, d) -> (nq, m)."""
    q = np.asarray(queries, dtype=np.float64)[:, None, :]
    x = np.asarray(rows, dtype=np.float64)
    if metric == "l2":
        return ((x - q) ** 2).sum(-1)
    if metric == "cosine":
        q, x = unit_rows(q), unit_rows(x)
    return 1.0 - (x * q).sum(-1)


def numpy_knn(base, queries, k, metric="l2", block=None):
    """Exact k nearest rows by the metric in float64, ties to the lower id: (ids, distances)."""
    q = queries.astype(np.float64)
    if metric == "cosine":
        q = unit_rows(q)
    qn = (q * q).sum(1)
    # About 8M distances per block keeps the temporaries near 64 MiB each.
    block = block or max(1024, (1 << 23) // max(1, len(q)))
    best_d = np.full((len(q), 0), np.inf)
    best_i = np.zeros((len(q), 0), dtype=np.int64)
    for start in range(0, len(base), block):
        b = base[start:start + block].astype(np.float64)
        if metric == "l2":
            d = qn[:, None] - 2.0 * q @ b.T + (b * b).sum(1)[None, :]
        else:
            d = 1.0 - q @ (unit_rows(b) if metric == "cosine" else b).T
        i = np.broadcast_to(np.arange(start, start + len(b)), d.shape)
        d = np.concatenate([best_d, d], axis=1)
        i = np.concatenate([best_i, i], axis=1)
        order = np.argsort(d, axis=1, kind="stable")[:, :k]
        best_d = np.take_along_axis(d, order, 1)
        best_i = np.take_along_axis(i, order, 1)
    return best_i, best_d


def pareto(points):
    """The points (recall, qps) that no other point beats on both; ascending recall."""
    out, best = [], -math.inf
    for r, q in sorted(points, key=lambda p: (-p[0], -p[1])):
        if q > best:
            out.append((r, q))
            best = q
    return out[::-1]


def qps_at_recall(front, target):
    """QPS reached at recall target on a Pareto front, interpolated in log QPS.

    A target below the front's lowest recall gets the fastest point's QPS; a target
    above its highest recall is never reached (None).
    """
    if not front or target > front[-1][0] + 1e-12:
        return None
    if target <= front[0][0]:
        return front[0][1]
    for (r0, q0), (r1, q1) in zip(front, front[1:]):
        if r0 <= target <= r1:
            t = (target - r0) / (r1 - r0)
            return math.exp((1 - t) * math.log(q0) + t * math.log(q1))
    return front[-1][1]


def geomean(values):
    values = [v for v in values if v and v > 0]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else None


class Memory:
    """Resident memory of this process from /proc/self/status, in MiB.

    Each build is measured from a fresh baseline: free heap is handed back to the
    system (malloc_trim) and the high-water mark is reset (/proc/self/clear_refs),
    so "peak" is the most the build ever held above the baseline (training buffers
    included) and "held" what stays resident once it is done (the index itself).
    """

    def __init__(self):
        try:
            self._trim = ctypes.CDLL("libc.so.6").malloc_trim
        except OSError:
            self._trim = None
        self.can_reset_peak = self._reset_peak()

    @staticmethod
    def _status(field):
        try:
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return None

    @staticmethod
    def _reset_peak():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def start(self):
        gc.collect()
        if self._trim is not None:
            self._trim(0)
        self._reset_peak()
        self.base = self._status("VmRSS")

    def stop(self):
        rss, hwm = self._status("VmRSS"), self._status("VmHWM")
        if self.base is None or rss is None:
            return None, None
        peak = hwm - self.base if self.can_reset_peak and hwm is not None else None
        return peak, rss - self.base


# ---------------------------------------------------------------------------
# Measuring one index


class Bench:
    """Holds the data, the exact neighbours and every figure measured so far."""

    def __init__(self, args, metric, base, train, queries, threads, progress):
        self.args = args
        self.metric = metric
        self.base, self.train, self.queries = base, train, queries
        self.data = (base, train, queries)
        self._unit = None
        self.threads = threads
        self.progress = progress
        self.memory = Memory()
        # Called with True before the single-query calls and False after, for a
        # library whose one-query search would otherwise spread over its threads.
        self.single_thread = None
        self.truth = None
        self.checked = 0
        self.builds = []
        self.searches = []
        self.filtered = []
        self.tmp = tempfile.TemporaryDirectory(prefix="lumo-report-")

    def bar(self, **kw):
        return self.progress(leave=False, dynamic_ncols=True, file=sys.stderr, **kw)

    @contextlib.contextmanager
    def feeding(self, library):
        """Hands a library its copy of the data while its indexes are built and searched:
        faiss has no cosine metric, so under cosine it gets L2-normalised rows and
        searches them by inner product, as its users do."""
        if library == "faiss" and self.metric == "cosine":
            if self._unit is None:
                self._unit = tuple(unit_rows(x) for x in self.data)
            self.base, self.train, self.queries = self._unit
        try:
            yield
        finally:
            self.base, self.train, self.queries = self.data

    def add_chunks(self, add, desc):
        n = len(self.base)
        step = max(1000, -(-n // 20))
        with self.bar(total=n, desc=desc, unit="vec") as bar:
            for start in range(0, n, step):
                add(self.base[start:start + step])
                bar.update(min(step, n - start))

    def build(self, library, name, make, train=None, add=None, save=None, params=None):
        """Construct, train and fill one index; time it, measure memory and saved size."""
        self.memory.start()
        index = make()
        train_s = 0.0
        if train is not None:
            with self.bar(total=1, desc=f"{name}: train on {len(self.train):,}") as bar:
                t0 = time.perf_counter()
                train(index, self.train)
                train_s = time.perf_counter() - t0
                bar.update(1)
        t0 = time.perf_counter()
        self.add_chunks(lambda rows: add(index, rows), f"{name}: add")
        add_s = time.perf_counter() - t0
        peak, held = self.memory.stop()
        path = pathlib.Path(self.tmp.name) / "index.bin"
        save(index, str(path))
        bytes_per_vector = path.stat().st_size / len(self.base)
        path.unlink()
        record = {"library": library, "index": name, "params": params or {},
                  "train_s": train_s, "add_s": add_s, "bytes_per_vector": bytes_per_vector,
                  "peak_mib": peak, "held_mib": held,
                  "held_bytes_per_vector": None if held is None
                  else held * 2**20 / len(self.base)}
        self.builds.append(record)
        return index

    def search(self, library, name, setting, query, batch_query):
        """Batch QPS (best of up to 3 runs), single-query latency and recall of one setting."""
        q = self.queries
        # Best of several runs: at least two, more while they are short (a busy
        # machine shows as slow outliers, never as fast ones).
        times = []
        while len(times) < 2 or (sum(times) < 0.3 and len(times) < 50):
            t0 = time.perf_counter()
            ids, _ = batch_query(q, K)
            times.append(time.perf_counter() - t0)
            if sum(times) > 1.0:
                break
        r1, r10 = recall_at(ids, self.truth)
        latency = []
        if self.single_thread:
            self.single_thread(True)
        query(q[0], K)  # warm-up
        spent = 0
        for row in q[:self.args.latency_queries]:
            t0 = time.perf_counter_ns()
            query(row, K)
            latency.append(time.perf_counter_ns() - t0)
            spent += latency[-1]
            if len(latency) >= 20 and spent > 1e9:  # slow settings: a second is enough
                break
        if self.single_thread:
            self.single_thread(False)
        p50, p99 = np.percentile(np.array(latency) / 1e3, [50, 99])
        record = {"library": library, "index": name, "setting": setting,
                  "qps": len(q) / min(times), "p50_us": float(p50), "p99_us": float(p99),
                  "recall_at_1": r1, "recall_at_10": r10, "latency_calls": len(latency)}
        self.searches.append(record)
        return record

    def sweep(self, library, name, settings, apply, query, batch_query):
        """Measure settings in order (growing nprobe or ef) until recall@10 stops rising."""
        recalls = []
        with self.bar(total=len(settings), desc=f"{name}: search") as bar:
            for setting in settings:
                apply(setting)
                recalls.append(self.search(library, name, setting, query,
                                           batch_query)["recall_at_10"])
                bar.update(1)
                if not self.args.full_sweep and plateaued(recalls):
                    break


def plateaued(recalls):
    """True once recall@10 is all but perfect, or the last two steps added under 0.005."""
    return recalls[-1] >= 0.9995 or (len(recalls) >= 3 and recalls[-1] - recalls[-3] < 0.005)


# ---------------------------------------------------------------------------
# lumo


def lumo_metric(lumo, metric):
    return getattr(lumo.Metric, LUMO_METRICS[metric])


def expect_metric(index, want, name):
    """Stops the run when an index does not report the metric it was built with."""
    if index.metric != want:
        raise SystemExit(f"lumo {name} reports metric {index.metric}, built with {want}")
    return index


def run_lumo(bench, lumo, cfg):
    args = bench.args
    dim = bench.base.shape[1]
    seed = args.seed
    nlist, subspaces = cfg["nlist"], cfg["subspaces"]
    nprobes = cfg["nprobes"]
    metric = lumo_metric(lumo, bench.metric)
    save = lambda index, path: index.save(path)
    add = lambda index, rows: index.add(rows)
    q1 = lambda index: (lambda v, k: index.query(v, k))
    qb = lambda index: (lambda m, k: index.batch_query(m, k))

    def ivf_train(index, rows):
        index.train(rows, max_iters=args.max_iters, seed=seed)

    def make_ivf():
        return expect_metric(lumo.IVFIndex(dim, nlist, metric=metric), metric, "IVFIndex")

    flat = bench.build("lumo", "Flat",
                       lambda: expect_metric(lumo.FlatIndex(dim, metric=metric), metric,
                                             "FlatIndex"), add=add, save=save)
    bench.checked = check_exact(flat, bench.base, bench.queries, bench.metric,
                                args.check_queries)
    bench.sweep("lumo", "Flat", [{}], lambda s: None, q1(flat), qb(flat))
    del flat

    def make_pq():
        index = make_ivf()
        index.enable_pq(subspaces, 256)
        return index

    ivf = bench.build("lumo", "IVF", make_ivf, train=ivf_train,
                      add=add, save=save, params={"nlist": nlist})
    bench.sweep("lumo", "IVF", [{"nprobe": p} for p in nprobes],
                lambda s: setattr(ivf, "nprobe", s["nprobe"]), q1(ivf), qb(ivf))
    del ivf

    # ADC and SDC score the same stored codes: one build, two sweeps.
    pq = bench.build("lumo", "IVF-PQ", make_pq, train=ivf_train, add=add, save=save,
                     params={"nlist": nlist, "subspaces": subspaces, "bits": 8})
    for mode in ("ADC", "SDC"):
        pq.pq_distance = getattr(lumo.PQDistance, mode)
        bench.sweep("lumo", f"IVF-PQ {mode}", [{"nprobe": p} for p in nprobes],
                    lambda s: setattr(pq, "nprobe", s["nprobe"]), q1(pq), qb(pq))
    del pq

    # The wrapper needs a trained, empty base and takes every add itself.
    held = {}

    def make_refine():
        held["base"] = make_pq()
        return held["base"]

    def refine_train(base, rows):
        ivf_train(base, rows)
        held["wrapper"] = expect_metric(lumo.RefineIndex(base, cfg["k_factors"][0]), metric,
                                        "RefineIndex")

    bench.build("lumo", "Refine IVF-PQ", make_refine, train=refine_train,
                add=lambda _, rows: held["wrapper"].add(rows),
                save=lambda _, path: held["wrapper"].save(path),
                params={"nlist": nlist, "subspaces": subspaces, "bits": 8})
    wrapper = held.pop("wrapper")
    del held["base"]

    def apply_refine(s):
        wrapper.k_factor = s["k_factor"]
        wrapper.base.nprobe = s["nprobe"]

    for factor in cfg["k_factors"]:
        bench.sweep("lumo", "Refine IVF-PQ", [{"k_factor": factor, "nprobe": p} for p in nprobes],
                    apply_refine, q1(wrapper), qb(wrapper))
    del wrapper

    # The graph with hnswlib's settings, swept over the same ef values.
    hnsw = bench.build("lumo", "HNSW",
                       lambda: expect_metric(lumo.HNSWIndex(dim, args.hnsw_m,
                                                            args.hnsw_ef_construction,
                                                            metric=metric, seed=seed),
                                             metric, "HNSWIndex"),
                       add=add, save=save,
                       params={"M": args.hnsw_m, "ef_construction": args.hnsw_ef_construction})
    bench.sweep("lumo", "HNSW", [{"ef": ef} for ef in cfg["efs"]],
                lambda s: setattr(hnsw, "ef_search", s["ef"]), q1(hnsw), qb(hnsw))


def check_exact(flat, base, queries, metric, count):
    """FlatIndex against a float64 NumPy scan on a sample of queries; stops the run on a mismatch."""
    if count <= 0:
        return 0
    rng = np.random.default_rng(0)
    sample = np.sort(rng.choice(len(queries), min(count, len(queries)), replace=False))
    q = queries[sample]
    ids, dists = flat.batch_query(q, K)
    want_ids, want_d = numpy_knn(base, q, K, metric)
    # The size of the terms a float32 scan rounds: for L2 the k-th distance, for
    # inner product |q| |x|, for cosine 1.
    if metric == "l2":
        scale = np.maximum(want_d[:, -1:], 1e-6)
    elif metric == "ip":
        longest = np.linalg.norm(base.astype(np.float64), axis=1).max()
        scale = np.maximum(np.linalg.norm(q.astype(np.float64), axis=1)[:, None] * longest, 1e-6)
    else:
        scale = 1.0
    exact_of_found = pair_distances(q, base[ids], metric)
    wrong = ((np.abs(dists - exact_of_found) > 1e-4 * scale)
             | (np.abs(dists - want_d) > 1e-4 * scale)).any(1)
    if wrong.any():
        bad = int(np.argmax(wrong))
        raise SystemExit(f"FlatIndex disagrees with NumPy on query {sample[bad]}: "
                         f"{ids[bad].tolist()} vs {want_ids[bad].tolist()}")
    return len(sample)


# ---------------------------------------------------------------------------
# Peer libraries


def import_peers(wanted):
    peers, skipped = {}, []
    if not wanted:
        return peers, ["peers not requested (--peers)"]
    try:
        import faiss
        peers["faiss"] = faiss
    except ImportError:
        skipped.append("faiss-cpu not installed: skipped")
    try:
        import hnswlib
        peers["hnswlib"] = hnswlib
    except ImportError:
        skipped.append("hnswlib not installed: skipped")
    return peers, skipped


def faiss_metric(faiss, metric):
    """faiss scores L2 or inner product; cosine is inner product over normalised rows."""
    return faiss.METRIC_L2 if metric == "l2" else faiss.METRIC_INNER_PRODUCT


def run_faiss(bench, faiss, cfg):
    """Expects bench.feeding("faiss"). Inner-product results come most similar first, so
    only the ids are compared, in the order faiss gives them."""
    args = bench.args
    dim = bench.base.shape[1]
    nlist, subspaces, nprobes = cfg["nlist"], cfg["subspaces"], cfg["nprobes"]
    metric = faiss_metric(faiss, bench.metric)
    faiss.omp_set_num_threads(bench.threads)
    # Single queries on one thread, like lumo's query() and hnswlib's knn_query(num_threads=1).
    bench.single_thread = lambda one: faiss.omp_set_num_threads(1 if one else bench.threads)
    add = lambda index, rows: index.add(rows)
    save = lambda index, path: faiss.write_index(index, path)
    q1 = lambda index: (lambda v, k: index.search(v[None, :], k))
    qb = lambda index: (lambda m, k: index.search(m, k)[::-1])

    def ivf(make_ivf):
        def make():
            quantizer = faiss.IndexFlat(dim, metric)
            index = make_ivf(quantizer)
            index.cp.niter = args.max_iters
            index.cp.seed = args.seed
            index.cp.max_points_per_centroid = 1 << 30  # train on every row, as lumo does
            return index
        return make

    def train(index, rows):
        index.train(rows)

    flat = bench.build("faiss", "Flat", lambda: faiss.IndexFlat(dim, metric), add=add, save=save)
    bench.sweep("faiss", "Flat", [{}], lambda s: None, q1(flat), qb(flat))
    del flat

    index = bench.build("faiss", "IVF", ivf(lambda q: faiss.IndexIVFFlat(q, dim, nlist, metric)),
                        train=train, add=add, save=save, params={"nlist": nlist})
    bench.sweep("faiss", "IVF", [{"nprobe": p} for p in nprobes],
                lambda s: setattr(index, "nprobe", s["nprobe"]), q1(index), qb(index))
    del index

    make_pq = ivf(lambda q: faiss.IndexIVFPQ(q, dim, nlist, subspaces, 8, metric))
    index = bench.build("faiss", "IVF-PQ", make_pq, train=train, add=add, save=save,
                        params={"nlist": nlist, "subspaces": subspaces, "bits": 8})
    bench.sweep("faiss", "IVF-PQ ADC", [{"nprobe": p} for p in nprobes],
                lambda s: setattr(index, "nprobe", s["nprobe"]), q1(index), qb(index))
    del index

    holder = {}

    def make_refine():
        holder["base"] = make_pq()
        return holder["base"]

    def refine_train(base, rows):
        base.train(rows)
        holder["refine"] = faiss.IndexRefineFlat(base)  # re-ranks by its base's metric

    bench.build("faiss", "Refine IVF-PQ", make_refine, train=refine_train,
                add=lambda _, rows: holder["refine"].add(rows),
                save=lambda _, path: faiss.write_index(holder["refine"], path),
                params={"nlist": nlist, "subspaces": subspaces, "bits": 8})
    refine, base = holder["refine"], holder["base"]

    def apply_refine(s):
        refine.k_factor = s["k_factor"]
        base.nprobe = s["nprobe"]

    for factor in cfg["k_factors"]:
        bench.sweep("faiss", "Refine IVF-PQ", [{"k_factor": factor, "nprobe": p} for p in nprobes],
                    apply_refine, q1(refine), qb(refine))
    del refine, base, holder

    index = bench.build("faiss", "HNSW", lambda: faiss_hnsw(faiss, bench, metric), add=add,
                        save=save,
                        params={"M": args.hnsw_m, "ef_construction": args.hnsw_ef_construction})
    bench.sweep("faiss", "HNSW", [{"ef": ef} for ef in cfg["efs"]],
                lambda s: setattr(index.hnsw, "efSearch", s["ef"]), q1(index), qb(index))
    bench.single_thread = None


def faiss_hnsw(faiss, bench, metric):
    index = faiss.IndexHNSWFlat(bench.base.shape[1], bench.args.hnsw_m, metric)
    index.hnsw.efConstruction = bench.args.hnsw_ef_construction
    return index


def run_hnswlib(bench, hnswlib, cfg):
    args = bench.args
    dim = bench.base.shape[1]
    threads = bench.threads

    def make():
        index = hnswlib.Index(space=bench.metric, dim=dim)  # its spaces carry our names
        index.init_index(max_elements=len(bench.base), M=args.hnsw_m,
                         ef_construction=args.hnsw_ef_construction, random_seed=args.seed)
        index.set_num_threads(threads)
        return index

    index = bench.build("hnswlib", "HNSW", make,
                        add=lambda index, rows: index.add_items(rows, num_threads=threads),
                        save=lambda index, path: index.save_index(path),
                        params={"M": args.hnsw_m, "ef_construction": args.hnsw_ef_construction})

    def batch(m, k):
        ids, d = index.knn_query(m, k, num_threads=threads)
        return ids.astype(np.int64), d

    bench.sweep("hnswlib", "HNSW", [{"ef": ef} for ef in cfg["efs"]],
                lambda s: index.set_ef(s["ef"]),
                lambda v, k: index.knn_query(v, k, num_threads=1), batch)


# ---------------------------------------------------------------------------
# Filtered search

FILTER_SHARES = (0.01, 0.10, 0.50)


def allowed_subsets(n, seed):
    """Ids allowed at each share: a seeded random subset of the base rows."""
    rng = np.random.default_rng(seed + 1)
    return {share: np.sort(rng.choice(n, max(K, int(round(share * n))), replace=False))
            for share in FILTER_SHARES}


def filtered_truth(base, queries, allowed, metric):
    """Exact k nearest allowed rows of every query, as base row ids (at least k allowed)."""
    return allowed[numpy_knn(base[allowed], queries, K, metric)[0]]


def setting_for(searches, library, index, key, target=0.95):
    """The first setting of a sweep whose recall@10 reached target (else the last)."""
    sweep = [s for s in searches if s["library"] == library and s["index"] == index]
    if not sweep:
        return None
    for s in sweep:
        if s["recall_at_10"] >= target:
            return s["setting"][key]
    return sweep[-1]["setting"][key]


def filtered_search(bench, library, name, setting, batch_query, subsets, truths):
    """QPS (best of up to 3 runs) and recall@10 of a filtered batch query at each share."""
    q = bench.queries
    for share, allowed in subsets.items():
        times = []
        while len(times) < 2 or (sum(times) < 0.3 and len(times) < 3):
            t0 = time.perf_counter()
            ids = batch_query(q, K, allowed)
            times.append(time.perf_counter() - t0)
            if sum(times) > 2.0:
                break
        _, r10 = recall_at(ids, truths[share])
        bench.filtered.append({"library": library, "index": name, "setting": setting,
                               "share": share, "qps": len(q) / min(times), "recall_at_10": r10})


def run_filtered(bench, lumo, peers, cfg):
    """Flat and IVF of every library and the HNSW graphs searched among 1 %, 10 % and 50 %
    of the ids, at the nprobe / ef that reached recall@10 0.95 unfiltered."""
    args = bench.args
    dim = bench.base.shape[1]
    subsets = allowed_subsets(len(bench.base), args.seed)
    truths = {}
    with bench.bar(total=len(subsets), desc="filtered exact neighbours") as bar:
        for share, allowed in subsets.items():
            truths[share] = filtered_truth(bench.base, bench.queries, allowed, bench.metric)
            bar.update(1)
    nprobe = setting_for(bench.searches, "lumo", "IVF", "nprobe") or cfg["nprobes"][0]
    metric = lumo_metric(lumo, bench.metric)

    flat = lumo.FlatIndex(dim, metric=metric)
    flat.add(bench.base)
    filtered_search(bench, "lumo", "Flat", {}, lambda m, k, a: flat.batch_query(m, k, allowed=a)[0],
                    subsets, truths)
    del flat
    ivf = lumo.IVFIndex(dim, cfg["nlist"], nprobe, metric=metric)
    ivf.train(bench.train, max_iters=args.max_iters, seed=args.seed)
    ivf.add(bench.base)
    filtered_search(bench, "lumo", "IVF", {"nprobe": nprobe},
                    lambda m, k, a: ivf.batch_query(m, k, allowed=a)[0], subsets, truths)
    del ivf
    ef = setting_for(bench.searches, "lumo", "HNSW", "ef") or 64
    hnsw = lumo.HNSWIndex(dim, args.hnsw_m, args.hnsw_ef_construction, ef, metric=metric,
                          seed=args.seed)
    hnsw.add(bench.base)
    filtered_search(bench, "lumo", "HNSW", {"ef": ef},
                    lambda m, k, a: hnsw.batch_query(m, k, allowed=a)[0], subsets, truths)
    del hnsw

    if "faiss" in peers:
        with bench.feeding("faiss"):
            filtered_faiss(bench, peers["faiss"], cfg, nprobe, subsets, truths)

    if "hnswlib" in peers:
        hnswlib = peers["hnswlib"]
        ef = setting_for(bench.searches, "hnswlib", "HNSW", "ef") or 64
        index = hnswlib.Index(space=bench.metric, dim=dim)
        index.init_index(max_elements=len(bench.base), M=args.hnsw_m,
                         ef_construction=args.hnsw_ef_construction, random_seed=args.seed)
        index.add_items(bench.base, num_threads=bench.threads)
        index.set_ef(ef)

        def hnsw(m, k, allowed):
            # hnswlib filters through a Python callable per visited id.
            keep = np.zeros(len(bench.base), dtype=bool)
            keep[allowed] = True
            ids, _ = index.knn_query(m, k, num_threads=1, filter=lambda i: bool(keep[i]))
            return ids.astype(np.int64)
        filtered_search(bench, "hnswlib", "HNSW", {"ef": ef}, hnsw, subsets, truths)


def filtered_faiss(bench, faiss, cfg, nprobe, subsets, truths):
    args = bench.args
    dim = bench.base.shape[1]
    metric = faiss_metric(faiss, bench.metric)
    faiss.omp_set_num_threads(bench.threads)
    flat = faiss.IndexFlat(dim, metric)
    flat.add(bench.base)

    def faiss_flat(m, k, allowed):
        params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(allowed.astype(np.int64)))
        return flat.search(m, k, params=params)[1]
    filtered_search(bench, "faiss", "Flat", {}, faiss_flat, subsets, truths)
    del flat
    quantizer = faiss.IndexFlat(dim, metric)
    ivf = faiss.IndexIVFFlat(quantizer, dim, cfg["nlist"], metric)
    ivf.cp.niter, ivf.cp.seed = args.max_iters, args.seed
    ivf.cp.max_points_per_centroid = 1 << 30
    ivf.train(bench.train)
    ivf.add(bench.base)

    def faiss_ivf(m, k, allowed):
        params = faiss.SearchParametersIVF(sel=faiss.IDSelectorBatch(allowed.astype(np.int64)),
                                           nprobe=nprobe)
        return ivf.search(m, k, params=params)[1]
    filtered_search(bench, "faiss", "IVF", {"nprobe": nprobe}, faiss_ivf, subsets, truths)
    del ivf
    ef = setting_for(bench.searches, "faiss", "HNSW", "ef") or 64
    hnsw = faiss_hnsw(faiss, bench, metric)
    hnsw.add(bench.base)

    def faiss_graph(m, k, allowed):
        params = faiss.SearchParametersHNSW(sel=faiss.IDSelectorBatch(allowed.astype(np.int64)),
                                            efSearch=ef)
        return hnsw.search(m, k, params=params)[1]
    filtered_search(bench, "faiss", "HNSW", {"ef": ef}, faiss_graph, subsets, truths)


def filtered_table(filtered):
    rows = grouped_rows(filtered, lambda f: [
        f"{f['library']} {f['index']}", setting_text(f["setting"]), f"{f['share']:.0%}",
        fmt(f["qps"], ",.0f"), fmt(f["recall_at_10"], ".3f")])
    return table(["index", "setting", "allowed", "QPS", "R@10"], rows, "llrrr")


# ---------------------------------------------------------------------------
# Output


def fmt(value, pattern):
    if value is None:
        return "n/a"
    return format(value, pattern)


def setting_text(setting):
    return " ".join(f"{k}={v}" for k, v in setting.items()) or "-"


def table(header, rows, align):
    widths = [max([len(h)] + [len(r[i]) for r in rows if r]) for i, h in enumerate(header)]

    def line(cells):
        return "  ".join(c.ljust(w) if a == "l" else c.rjust(w)
                         for c, w, a in zip(cells, widths, align)).rstrip()

    out = [line(header), line(["-" * w for w in widths])]
    out += [line(r) if r else "" for r in rows]
    return "\n".join(out)


def build_table(builds):
    rows = [[f"{b['library']} {b['index']}", fmt(b["train_s"], ".2f"), fmt(b["add_s"], ".2f"),
             fmt(b["bytes_per_vector"], ",.1f"), fmt(b["peak_mib"], ",.1f"),
             fmt(b["held_mib"], ",.1f"), fmt(b.get("held_bytes_per_vector"), ",.0f")]
            for b in builds]
    return table(["index", "train s", "add s", "file B/vec", "peak MiB", "held MiB",
                  "held B/vec"], rows, "lrrrrrr")


def grouped_rows(records, cells):
    """Table rows of records, a blank line between indexes."""
    rows, last = [], None
    for r in records:
        key = (r["library"], r["index"])
        if last is not None and key != last:
            rows.append(None)
        last = key
        rows.append(cells(r))
    return rows


def search_table(searches):
    rows = grouped_rows(searches, lambda s: [
        f"{s['library']} {s['index']}", setting_text(s["setting"]), fmt(s["qps"], ",.0f"),
        fmt(s["p50_us"], ",.0f"), fmt(s["p99_us"], ",.0f"), fmt(s["recall_at_1"], ".3f"),
        fmt(s["recall_at_10"], ".3f")])
    return table(["index", "setting", "QPS", "p50 us", "p99 us", "R@1", "R@10"], rows,
                 "llrrrrr")


PAIRS = [("Flat", "faiss", "Flat", "Flat"), ("IVF", "faiss", "IVF", "IVF"),
         ("IVF-PQ ADC", "faiss", "IVF-PQ ADC", "IVF-PQ"),
         ("Refine IVF-PQ", "faiss", "Refine IVF-PQ", "Refine IVF-PQ"),
         ("HNSW", "hnswlib", "HNSW", "HNSW"), ("HNSW", "faiss", "HNSW", "HNSW")]
RECALL_TARGETS = (0.5, 0.8, 0.9, 0.95, 0.99)


def compare(builds, searches):
    """Ratios lumo / peer: QPS at equal settings and at equal recall@10, build time, bytes."""
    def points(library, index=None):
        return [(s["recall_at_10"], s["qps"]) for s in searches
                if s["library"] == library and (index is None or s["index"] == index)]

    def build_of(library, index):
        return next((b for b in builds if b["library"] == library and b["index"] == index), None)

    out = []
    for ours, peer_lib, theirs, build_name in PAIRS:
        mine = {json.dumps(s["setting"]): s for s in searches
                if s["library"] == "lumo" and s["index"] == ours}
        peer = {json.dumps(s["setting"]): s for s in searches
                if s["library"] == peer_lib and s["index"] == theirs}
        common = [k for k in mine if k in peer]
        if not common:
            continue
        ratios = [mine[k]["qps"] / peer[k]["qps"] for k in common]
        b_mine, b_peer = build_of("lumo", build_name), build_of(peer_lib, build_name)
        out.append({
            "lumo": ours, "peer": f"{peer_lib} {theirs}",
            "qps_equal_settings": {"geomean": geomean(ratios), "min": min(ratios),
                                   "max": max(ratios), "settings": len(common)},
            "qps_equal_recall": equal_recall(points("lumo", ours), points(peer_lib, theirs)),
            "build_time": (b_mine["train_s"] + b_mine["add_s"])
            / max(b_peer["train_s"] + b_peer["add_s"], 1e-9),
            "bytes_per_vector": b_mine["bytes_per_vector"] / b_peer["bytes_per_vector"],
            "held_per_vector": ratio(b_mine.get("held_bytes_per_vector"),
                                     b_peer.get("held_bytes_per_vector")),
            "p50_at_0.95": ratio(p50_at(searches, "lumo", ours, 0.95),
                                 p50_at(searches, peer_lib, theirs, 0.95)),
        })
    if any(s["library"] == "hnswlib" for s in searches):
        out.append({"lumo": "best lumo index", "peer": "hnswlib HNSW",
                    "qps_equal_settings": None,
                    "qps_equal_recall": equal_recall(points("lumo"), points("hnswlib")),
                    "build_time": None, "bytes_per_vector": None, "held_per_vector": None,
                    "p50_at_0.95": None})
    return out


def ratio(a, b):
    return a / b if a and b else None


def p50_at(searches, library, index, target):
    """The lowest single-query p50 among a sweep's settings that reach recall@10 target."""
    reached = [s["p50_us"] for s in searches if s["library"] == library and s["index"] == index
               and s["recall_at_10"] >= target]
    return min(reached) if reached else None


def equal_recall(ours, theirs):
    a, b = pareto(ours), pareto(theirs)
    result = {}
    for r in RECALL_TARGETS:
        qa, qb = qps_at_recall(a, r), qps_at_recall(b, r)
        result[str(r)] = qa / qb if qa and qb else None
    return result


def comparison_table(comparisons):
    header = ["lumo vs peer", "QPS same setting"] + \
        [f"QPS @R10={r}" for r in RECALL_TARGETS] + \
        ["p50 @R10>=0.95", "build time", "file B/vec", "held B/vec"]
    rows = []
    for c in comparisons:
        same = c["qps_equal_settings"]
        same_text = "-" if same is None else \
            f"{same['geomean']:.2f} ({same['min']:.2f}-{same['max']:.2f})"
        rows.append([f"{c['lumo']} / {c['peer']}", same_text] +
                    [fmt(c["qps_equal_recall"][str(r)], ".2f") for r in RECALL_TARGETS] +
                    [fmt(c.get("p50_at_0.95"), ".2f"), fmt(c["build_time"], ".2f"),
                     fmt(c["bytes_per_vector"], ".2f"), fmt(c.get("held_per_vector"), ".2f")])
    return table(header, rows, "l" + "r" * (len(header) - 1))


def plot(path, searches, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6))
    kinds = []
    for s in searches:
        if (s["library"], s["index"]) not in kinds:
            kinds.append((s["library"], s["index"]))
    colours = {}
    palette = plt.get_cmap("tab10").colors
    for library, index in kinds:
        pts = [(s["recall_at_10"], s["qps"]) for s in searches
               if s["library"] == library and s["index"] == index]
        colour = colours.setdefault(index, palette[len(colours) % len(palette)])
        style = "-" if library == "lumo" else "--"
        marker = {"lumo": "o", "faiss": "s", "hnswlib": "^"}.get(library, "x")
        front = pareto(pts)
        ax.plot([p[0] for p in front], [p[1] for p in front], style, color=colour,
                marker=marker, markersize=5 if len(front) > 1 else 9,
                label=f"{library} {index}")
        ax.scatter([p[0] for p in pts], [p[1] for p in pts], color=colour, marker=marker,
                   s=10, alpha=0.35)
    ax.set_yscale("log")
    ax.set_xlabel("recall@10 (fraction of the 10 exact neighbours found); "
                  "lines: best QPS per recall, dots: every setting")
    ax.set_ylabel("queries per second (batch_query, log scale)")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


# ---------------------------------------------------------------------------
# Main


def parse_args(argv=None):
    p = argparse.ArgumentParser(
        description="Benchmark lumo's index kinds (and, with --peers, faiss-cpu and hnswlib) "
                    "on the standard data sets or one of your own: build time, QPS, latency, "
                    "recall, bytes and memory.")
    src = p.add_mutually_exclusive_group()
    src.add_argument("--dataset", choices=[*DATASETS, "all"],
                     help="standard data set in data/ (default: all): mnist, 9,000 base + "
                          "1,000 held-out queries searched by l2; minilm, 30,000 sentence "
                          "embeddings + 1,000 queries searched by cosine")
    src.add_argument("--data", metavar="FILE",
                     help="base vectors: .npy (float32 or uint8 matrix), .fvecs or .bvecs")
    src.add_argument("--synthetic", metavar="N,D",
                     help="a fixed-seed Gaussian mixture of N base vectors of dimension D")
    src.add_argument("--scale", choices=sorted(SCALES),
                     help="a preset at deployment size: 1m is --synthetic 1000000,128 around "
                          "1,000 centres with nlist 4096, trained on 204,800 rows for 10 "
                          "k-means iterations (options given as well override it)")
    p.add_argument("--metric", choices=METRICS,
                   help="distance of every index: l2 (squared), ip (1 - inner product) or "
                        "cosine (1 - cosine similarity); default: the data set's own, l2 for "
                        "--data and --synthetic")
    p.add_argument("--queries", metavar="FILE",
                   help="query vectors for --data; without it the last rows are held out")
    p.add_argument("--num-queries", type=int, default=1000,
                   help="queries held out of mnist or --data, or drawn for --synthetic "
                        "(default 1000; at most a tenth of the rows are held out)")
    p.add_argument("--clusters", type=int, default=100,
                   help="Gaussian centres of --synthetic (default 100)")
    p.add_argument("--nlist", type=int, help="coarse clusters (default about 4*sqrt(n), >= 100)")
    p.add_argument("--nprobe", metavar="LIST", help="comma-separated nprobe sweep "
                   "(default 1,2,4,... up to nlist)")
    p.add_argument("--subspaces", type=int, help="PQ subspaces (default: the divisor of the "
                   "dimension nearest dim/8); codes use 8 bits")
    p.add_argument("--k-factor", metavar="LIST", default="2,4,10",
                   help="comma-separated k_factor sweep of the re-ranking index (default 2,4,10)")
    p.add_argument("--train-rows", type=int,
                   help="rows of the base used for training (default min(n, 50*nlist))")
    p.add_argument("--max-iters", type=int, default=25, help="k-means iterations (default 25)")
    p.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                   help="worker threads for every library (default: all cores)")
    p.add_argument("--latency-queries", type=int, default=200,
                   help="single query() calls timed per setting (default 200)")
    p.add_argument("--check-queries", type=int, default=20,
                   help="queries whose exact neighbours are checked against NumPy (default 20)")
    p.add_argument("--full-sweep", action="store_true",
                   help="sweep every nprobe / ef even after recall@10 has stopped rising "
                        "(by default a sweep ends once two steps add under 0.005)")
    p.add_argument("--peers", action="store_true",
                   help="also run faiss-cpu and hnswlib when they are installed")
    p.add_argument("--hnsw-m", type=int, default=16, help="HNSW links per node (default 16)")
    p.add_argument("--hnsw-ef-construction", type=int, default=100,
                   help="HNSW build breadth (default 100)")
    p.add_argument("--seed", type=int, default=1234, help="training seed (default 1234)")
    p.add_argument("--out-dir", default=str(REPO / "reports"), help="where the plot and JSON go")
    p.add_argument("--name", help="file name stem of the outputs of a single data set "
                   "(default: the data set's name, with -METRIC when not its default metric)")
    args = p.parse_args(argv)
    if args.scale:
        preset = SCALES[args.scale]
        given = {a.split("=")[0] for a in (argv if argv is not None else sys.argv[1:])}
        for option, value in preset.items():
            if "--" + option.replace("_", "-") not in given:
                setattr(args, option, value)
    if args.queries and not args.data:
        p.error("--queries needs --data")
    if args.name and len(plan_runs(args)) > 1:
        p.error("--name needs a single data set (--dataset, --data or --synthetic)")
    return args


def plan_runs(args):
    """The runs asked for, in order: [{"dataset", "metric", "suffix"}]. dataset None stands
    for --data or --synthetic; suffix ends the output names when the metric is not the
    data set's default, so that such a run keeps the default run's outputs."""
    if args.data or args.synthetic:
        chosen = [(None, "l2")]
    elif args.dataset in (None, "all"):
        chosen = [(d, entry["metric"]) for d, entry in DATASETS.items()]
    else:
        chosen = [(args.dataset, DATASETS[args.dataset]["metric"])]
    runs = []
    for dataset, default_metric in chosen:
        metric = args.metric or default_metric
        runs.append({"dataset": dataset, "metric": metric,
                     "suffix": "" if metric == default_metric else f"-{metric}"})
    return runs


def int_list(text):
    return [int(v) for v in text.split(",") if v.strip()]


def load_data(args, dataset):
    """(name, description, base, queries) of a standard data set, or of --data / --synthetic
    when dataset is None."""
    if dataset is not None:
        files = DATASETS[dataset]
        x = load_matrix(files["base"])
        if files["queries"] is not None:
            return dataset, str(files["base"]), x, load_matrix(files["queries"])
        held = min(args.num_queries, len(x) // 10)
        return dataset, str(files["base"]), x[:-held], x[-held:]
    if args.synthetic:
        try:
            n, d = (int(v) for v in args.synthetic.split(","))
        except ValueError:
            raise SystemExit("--synthetic takes N,D, e.g. 100000,128")
        base, queries = gaussian_mixture(n, d, args.num_queries, clusters=args.clusters)
        return (f"synthetic-{n}x{d}", f"Gaussian mixture of {args.clusters} centres (seed 1234)",
                base, queries)
    path = pathlib.Path(args.data)
    x = load_matrix(path)
    name = path.stem
    if args.queries:
        queries = load_matrix(args.queries)
        if queries.shape[1] != x.shape[1]:
            raise SystemExit(f"queries have dimension {queries.shape[1]}, data {x.shape[1]}")
        return name, str(path), x, queries
    held = min(args.num_queries, len(x) // 10)
    if held < 1:
        raise SystemExit(f"{path}: too few rows to hold queries out")
    return name, str(path), x[:-held], x[-held:]


def main(argv=None):
    args = parse_args(argv)
    # BLAS and OpenMP read these when they load, so set them before any import.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        os.environ.setdefault(var, str(args.threads))
    from tqdm import tqdm

    import lumo

    peers, skipped = import_peers(args.peers)
    for i, run in enumerate(plan_runs(args)):
        if i:
            print()
        report(args, run, lumo, peers, skipped, tqdm)


def report(args, run, lumo, peers, skipped, progress):
    """One data set under one metric: every index, its tables, plot and JSON."""
    metric = run["metric"]
    name, source, base, queries = load_data(args, run["dataset"])
    base = np.ascontiguousarray(base, dtype=np.float32)
    queries = np.ascontiguousarray(queries, dtype=np.float32)
    n, dim = base.shape
    if n < 100:
        raise SystemExit("need at least 100 base vectors (the IVF minimum of nlist)")
    nlist = args.nlist or default_nlist(n)
    nlist = min(nlist, n)
    train_rows = min(n, args.train_rows or 50 * nlist)
    train = base[:train_rows] if train_rows == n else \
        base[np.sort(np.random.default_rng(args.seed).choice(n, train_rows, replace=False))]
    subspaces = args.subspaces or default_subspaces(dim)
    cfg = {"nlist": nlist, "subspaces": subspaces,
           "nprobes": int_list(args.nprobe) if args.nprobe else nprobe_sweep(nlist),
           "k_factors": int_list(args.k_factor),
           "efs": sorted({max(K, e) for e in (10, 16, 32, 64, 128, 256, 512)})}
    lumo.set_num_threads(args.threads)
    threads = lumo.num_threads()

    label = f"{name} by {metric}"
    title = (f"{label}: {n:,} x {dim} base, {len(queries):,} queries, k={K}, {threads} threads, "
             f"nlist={nlist}, PQ {subspaces}x8 bits")
    print(f"===== {label} =====")
    print(f"lumo {lumo.__version__} · {title}")
    print(f"data: {source}; trained on {train_rows:,} rows, {args.max_iters} k-means iterations")

    bench = Bench(args, metric, base, train, queries, threads, progress)
    started = time.time()
    with bench.bar(total=1, desc=f"exact neighbours by {metric}") as bar:
        bench.truth = numpy_knn(base, queries, K, metric)[0]
        bar.update(1)
    run_lumo(bench, lumo, cfg)
    if "faiss" in peers:
        with bench.feeding("faiss"):
            run_faiss(bench, peers["faiss"], cfg)
    if "hnswlib" in peers:
        run_hnswlib(bench, peers["hnswlib"], cfg)
    run_filtered(bench, lumo, peers, cfg)
    comparisons = compare(bench.builds, bench.searches)

    print(f"exact neighbours: float64 NumPy scan by {metric}; lumo FlatIndex distances checked "
          f"against it on {bench.checked} queries")
    if metric == "cosine" and "faiss" in peers:
        print("faiss: inner product over L2-normalised base and queries")
    print()
    print(f"Build, {label} (peak = most memory held above the pre-build baseline while "
          f"building; held = what stays resident after it)")
    print(build_table(bench.builds))
    print()
    print(f"Search, {label} (QPS: batch query of {len(queries):,} queries, best of up to 3 "
          f"runs; p50/p99: {min(args.latency_queries, len(queries))} single-query calls, "
          f"Python call included)")
    print(search_table(bench.searches))
    if comparisons:
        print()
        print(f"lumo / peer, {label}: QPS above 1 = lumo faster (at the same nprobe / "
              f"k_factor, or interpolated at the same recall@10); p50 latency, build time "
              f"and bytes above 1 = lumo slower / larger")
        print(comparison_table(comparisons))
    print()
    print(f"Filtered search, {label} (batch query of {len(queries):,} queries among a random "
          f"1 %, 10 % and 50 % of the ids; recall@10 against the exact neighbours among them)")
    print(filtered_table(bench.filtered))
    for line in skipped:
        print(line)
    if not bench.memory.can_reset_peak:
        print("peak memory not measured: /proc/self/clear_refs is not writable here")

    out = pathlib.Path(args.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    stem = args.name or name + run["suffix"]
    meta = {"dataset": name, "metric": metric, "source": source, "n": n, "dim": dim,
            "queries": len(queries), "k": K, "threads": threads, "nlist": nlist,
            "subspaces": subspaces, "bits": 8, "train_rows": train_rows,
            "max_iters": args.max_iters, "seed": args.seed,
            "lumo_version": lumo.__version__, "peers": sorted(peers), "skipped": skipped,
            "python": platform.python_version(), "machine": platform.machine(),
            "cpus": os.cpu_count(), "seconds": time.time() - started,
            "command": " ".join(sys.argv),
            "memory": "peak_mib: VmHWM after train+add minus VmRSS before it, with the "
                      "high-water mark reset first; held_mib: VmRSS growth over train+add",
            "exact": f"float64 NumPy scan by {metric}"}
    with open(out / f"{stem}.json", "w") as f:
        json.dump({"meta": meta, "builds": bench.builds, "searches": bench.searches,
                   "filtered": bench.filtered, "comparisons": comparisons}, f, indent=1)
    plot(out / f"{stem}.png", bench.searches, title)
    print()
    print(f"wrote {out / (stem + '.png')} and {out / (stem + '.json')} "
          f"in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
