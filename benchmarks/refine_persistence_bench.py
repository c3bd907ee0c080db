"""Re-ranking and persistence figures.

1. Recall@10 and batch queries per second of a RefineIndex over IVF-PQ on the
   repository's MNIST rows (9,000 stored, 1,000 queries), at several k_factor
   values, next to the bare IVF-PQ and a raw IVF at the same nprobe.
2. Save and load throughput (MB/s) of a 100,000 x 128 Flat and IVF-PQ index,
   next to copying the same file with `cp` (and `cp` followed by an fsync, since
   a save syncs its data before the rename).

    python benchmarks/refine_persistence_bench.py [--k-factors 1 4 10 20] [--n 100000]
"""

import argparse
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np

import lumo

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "mnist784.npy"


def exact_knn(db, queries, k):
    db64, q64 = db.astype(np.float64), queries.astype(np.float64)
    d = (q64**2).sum(1)[:, None] + (db64**2).sum(1)[None, :] - 2.0 * q64 @ db64.T
    return np.stack([np.lexsort((np.arange(len(db)), row))[:k] for row in d])


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def best_of(fn, repeats):
    """Fastest of `repeats` timed runs, in seconds, after one warm-up run."""
    fn()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def refine_section(args):
    x = np.load(DATA).astype(np.float32)
    db, queries = x[:9000], x[9000:]
    truth = exact_knn(db, queries, 10)
    print(f"MNIST {db.shape[0]} x {db.shape[1]}, {len(queries)} queries, nlist {args.nlist}, "
          f"nprobe {args.nprobe}, PQ {args.subspaces} x 256, threads {lumo.num_threads()}")
    print(f"{'index':<26}{'recall@10':>10}{'QPS':>10}")

    def row(name, index):
        ids = index.batch_query(queries, 10)[0]
        seconds = best_of(lambda: index.batch_query(queries, 10), args.repeats)
        print(f"{name:<26}{recall(ids, truth):>10.4f}{len(queries) / seconds:>10.0f}")

    raw = lumo.IVFIndex(db.shape[1], args.nlist, args.nprobe)
    raw.train(db, max_iters=25, seed=3)
    raw.add(db)
    row("IVF raw", raw)
    ivfpq = lumo.IVFIndex(db.shape[1], args.nlist, args.nprobe)
    ivfpq.enable_pq(args.subspaces, 256)
    ivfpq.train(db, max_iters=25, seed=3)
    refine = lumo.RefineIndex(ivfpq, 1)
    refine.add(db)
    row("IVF-PQ", ivfpq)
    for kf in args.k_factors:
        refine.k_factor = kf
        row(f"Refine(IVF-PQ) k_factor {kf}", refine)


def throughput_section(args, workdir):
    rng = np.random.default_rng(0)
    data = rng.standard_normal((args.n, 128)).astype(np.float32)
    flat = lumo.FlatIndex(128)
    flat.add(data)
    ivfpq = lumo.IVFIndex(128, 100, 10)
    ivfpq.enable_pq(16, 256)
    ivfpq.train(data[:20000], max_iters=10, seed=1)
    ivfpq.add(data)

    print(f"\n{args.n} x 128 vectors, files in {workdir} (page cache warm; best of {args.repeats})")
    print(f"{'index':<8}{'MB':>8}{'save MB/s':>11}{'load MB/s':>11}{'cp MB/s':>10}{'cp+fsync':>10}")
    for name, index in (("Flat", flat), ("IVF-PQ", ivfpq)):
        path = workdir / f"{name}.lumo"
        copy = workdir / f"{name}.copy"
        save = best_of(lambda: index.save(path), args.repeats)
        load = best_of(lambda: lumo.load(path), args.repeats)
        cp = best_of(lambda: subprocess.run(["cp", path, copy], check=True), args.repeats)

        def cp_sync():
            subprocess.run(["cp", path, copy], check=True)
            fd = os.open(copy, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

        cp_synced = best_of(cp_sync, args.repeats)
        mb = path.stat().st_size / 1e6
        print(f"{name:<8}{mb:>8.1f}{mb / save:>11.0f}{mb / load:>11.0f}{mb / cp:>10.0f}{mb / cp_synced:>10.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--k-factors", type=int, nargs="+", default=[1, 4, 10, 20])
    parser.add_argument("--nlist", type=int, default=100)
    parser.add_argument("--nprobe", type=int, default=10)
    parser.add_argument("--subspaces", type=int, default=16)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", type=pathlib.Path, default=None, help="where to write the files")
    args = parser.parse_args()

    refine_section(args)
    if args.dir is not None:
        throughput_section(args, args.dir)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            throughput_section(args, pathlib.Path(tmp))


if __name__ == "__main__":
    main()
