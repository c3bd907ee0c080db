"""IVFIndex recall@10 and batch_query throughput, raw and PQ (ADC and SDC).

Two data sets: a fixed-seed Gaussian mixture (default 100,000 x 128, nlist 1024)
and the repository's MNIST rows (first 9,000 as database and training set, last
1,000 as queries, nlist 100). For each storage mode it reports the time to train
and to add, the add throughput, the stored bytes per vector (saved file size / n),
and per nprobe the recall@10 against exact float64 neighbours and the queries per
second of one batch_query over all queries.

    python benchmarks/ivf_bench.py [--datasets synthetic mnist] [--nprobe 1 4 16 64]
                                   [--n 100000] [--threads 0] [--max-iters 10]
"""

import argparse
import os
import pathlib
import statistics
import tempfile
import time

import numpy as np

import lumo

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "mnist784.npy"


def gaussian_mixture(n, queries, dim, components, seed):
    """Rows drawn around `components` centres, unit noise; queries from the same mixture."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((components, dim)) * 4.0
    def draw(count):
        return (centres[rng.integers(0, components, count)]
                + rng.standard_normal((count, dim))).astype(np.float32)
    return draw(n), draw(queries)


def exact_neighbours(db, queries, k, chunk=100):
    """Exact k nearest ids in float64 (ties at the k-th place broken arbitrarily)."""
    db64 = db.astype(np.float64)
    norms = (db64**2).sum(1)
    out = np.empty((len(queries), k), np.int64)
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ db64.T
        part = np.argpartition(d, k - 1, axis=1)[:, :k]
        for i, (row, cand) in enumerate(zip(d, part)):
            out[start + i] = cand[np.lexsort((cand, row[cand]))]
    return out


def recall_at(ids, truth):
    k = truth.shape[1]
    return float(np.mean([len(set(a) & set(b)) / k for a, b in zip(ids.tolist(), truth.tolist())]))


def file_bytes(index):
    """Size of the saved file: through Index.save when the module has it, else
    from the body layout, which is fixed by the counts alone."""
    if hasattr(index, "save"):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "ivf.idx")
            index.save(path)
            return os.path.getsize(path)
    return None


def layout_bytes(n, dim, nlist, pq):
    body = 34 + 8 + 4 * nlist * dim + 1 + 16 * nlist + 4 * n
    if pq is None:
        body += 4 * n * dim
    else:
        m, ksub = pq
        body += 32 + 4 * m * ksub * (dim // m) + n * m
    return 9 + body


def run(name, db, queries, nlist, nprobes, args):
    truth = exact_neighbours(db, queries, 10)
    n, dim = db.shape
    print(f"\n## {name}: n={n} dim={dim} queries={len(queries)} nlist={nlist} "
          f"threads={lumo.num_threads()} max_iters={args.max_iters}")
    print(f"{'mode':<8}{'train s':>9}{'add s':>8}{'add vec/s':>12}{'bytes/vec':>11}"
          f"{'nprobe':>8}{'recall@10':>11}{'QPS median (best)':>22}")
    for mode in ("raw", "PQ-ADC", "PQ-SDC"):
        index = lumo.IVFIndex(dim, nlist, 1)
        pq = None
        if mode != "raw":
            pq = (args.pq_m, args.pq_k)
            index.enable_pq(*pq)
        start = time.perf_counter()
        index.train(db, max_iters=args.max_iters, seed=args.seed)
        train_s = time.perf_counter() - start
        start = time.perf_counter()
        index.add(db)
        add_s = time.perf_counter() - start
        saved = file_bytes(index)
        size = saved if saved is not None else layout_bytes(n, dim, nlist, pq)
        index.pq_distance = lumo.PQDistance.SDC if mode == "PQ-SDC" else lumo.PQDistance.ADC
        for nprobe in nprobes:
            index.nprobe = min(nprobe, nlist)
            ids, _ = index.batch_query(queries, 10)
            recall = recall_at(ids, truth)
            times = []
            for _ in range(args.repeats):
                start = time.perf_counter()
                index.batch_query(queries, 10)
                times.append(time.perf_counter() - start)
            qps_med = len(queries) / statistics.median(times)
            qps_best = len(queries) / min(times)
            print(f"{mode:<8}{train_s:>9.2f}{add_s:>8.2f}{n / add_s:>12,.0f}{size / n:>11.1f}"
                  f"{nprobe:>8}{recall:>11.3f}{f'{qps_med:,.0f} ({qps_best:,.0f})':>22}")
    if not hasattr(lumo.Index, "save"):
        print("(bytes/vec from the file layout: this build has no Index.save)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--datasets", nargs="+", default=["synthetic", "mnist"],
                        choices=["synthetic", "mnist"])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--components", type=int, default=1000, help="mixture components")
    parser.add_argument("--nlist", type=int, default=1024, help="synthetic nlist (MNIST uses 100)")
    parser.add_argument("--nprobe", type=int, nargs="+", default=[1, 4, 16, 64])
    parser.add_argument("--pq-m", type=int, default=16)
    parser.add_argument("--pq-k", type=int, default=256)
    parser.add_argument("--max-iters", type=int, default=10)
    parser.add_argument("--threads", type=int, default=0, help="lumo.set_num_threads; 0 = all cores")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    lumo.set_num_threads(args.threads)
    if "synthetic" in args.datasets:
        db, queries = gaussian_mixture(args.n, args.queries, args.dim, args.components, args.seed)
        run("Gaussian mixture", db, queries, args.nlist, args.nprobe, args)
    if "mnist" in args.datasets:
        x = np.load(DATA).astype(np.float32)
        run("MNIST", x[:9000], x[9000:], 100, args.nprobe, args)


if __name__ == "__main__":
    main()
