"""HNSWIndex beside hnswlib with the same M, ef_construction and ef_search, in one
process: build time, bytes per vector of the saved index, and recall@10 against
single-query and batch QPS over an ef_search sweep, with the QPS ratio read off
both Pareto fronts at equal recall. Also the filtered search at a few shares, and
the recall after removing a share of the vectors beside a graph built from the rest.

    python benchmarks/hnsw_bench.py [--data mnist minilm mix 1m] [--threads 2] [--M 16]
        [--ef-construction 200] [--filter] [--remove]
"""

import argparse
import os
import pathlib
import tempfile
import time

import numpy as np

import lumo
from report import gaussian_mixture, numpy_knn, pareto, qps_at_recall, recall_at

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384]


def dataset(name):
    """(base, queries, metric)."""
    if name == "mnist":
        x = np.load(DATA / "mnist784.npy").astype(np.float32)
        return x[:9000], x[9000:], "l2"
    if name == "minilm":
        base = np.load(DATA / "debian-minilm384_base.npy").astype(np.float32)
        queries = np.load(DATA / "debian-minilm384_queries.npy").astype(np.float32)
        return base, queries, "cosine"
    if name == "mix":
        base, queries = gaussian_mixture(100_000, 128, 1000)
        return base, queries, "l2"
    if name == "1m":  # the report's --scale 1m data
        base, queries = gaussian_mixture(1_000_000, 128, 1000, clusters=1000)
        return base, queries, "l2"
    raise ValueError(name)


def best_of(fn, repeats=3, clock=time.perf_counter):
    """The fastest of `repeats` runs of fn by clock, and fn's result."""
    times = []
    for _ in range(repeats):
        t0 = clock()
        out = fn()
        times.append(clock() - t0)
    return min(times), out


def singles(query, queries):
    ids = np.empty((len(queries), 10), np.int64)
    for i, q in enumerate(queries):
        found = query(q)
        ids[i, :len(found)] = found
    return ids


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", nargs="+", default=["mnist", "mix"])
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--M", type=int, default=16)
    p.add_argument("--ef-construction", type=int, default=200)
    p.add_argument("--single-queries", type=int, default=500)
    p.add_argument("--filter", action="store_true", help="also filtered recall and QPS")
    p.add_argument("--remove", action="store_true",
                   help="also recall after removing 10 %% and 50 %% of the vectors")
    args = p.parse_args()
    import hnswlib

    lumo.set_num_threads(args.threads)
    for name in args.data:
        base, queries, metric = dataset(name)
        n, dim = base.shape
        truth, _ = numpy_knn(base, queries, 10, metric)
        print(f"== {name}: {n} x {dim}, {len(queries)} queries, {metric}, M={args.M}, "
              f"ef_construction={args.ef_construction}, {args.threads} threads")

        t0 = time.perf_counter()
        ours = lumo.HNSWIndex(dim, args.M, args.ef_construction, 64, metric, seed=1)
        ours.add(base)
        ours_build = time.perf_counter() - t0
        ours_bytes = len(ours.to_bytes()) / n

        t0 = time.perf_counter()
        peer = hnswlib.Index(space="l2" if metric == "l2" else "cosine", dim=dim)
        peer.init_index(max_elements=n, M=args.M, ef_construction=args.ef_construction, random_seed=1)
        peer.set_num_threads(args.threads)
        peer.add_items(base, np.arange(n))
        peer_build = time.perf_counter() - t0
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "peer.bin")
            peer.save_index(path)
            peer_bytes = os.path.getsize(path) / n
        print(f"build: lumo {ours_build:.2f} s, hnswlib {peer_build:.2f} s ({peer_build / ours_build:.2f}x); "
              f"saved bytes/vector: lumo {ours_bytes:.0f}, hnswlib {peer_bytes:.0f}")

        sq = queries[:args.single_queries]
        fronts = {"lumo": ([], []), "hnswlib": ([], [])}
        print(f"{'ef':>5} {'recall lumo':>12} {'hnswlib':>8} {'single qps lumo':>16} {'hnswlib':>8} "
              f"{'batch qps lumo':>15} {'hnswlib':>8}")
        for ef in EFS:
            ours.ef_search = ef
            peer.set_ef(ef)
            row = []
            for lib, single_fn, batch_fn in (
                    ("lumo", lambda q: ours.query(q, 10)[0], lambda: ours.batch_query(queries, 10)[0]),
                    ("hnswlib", lambda q: peer.knn_query(q, k=10, num_threads=1)[0][0],
                     lambda: peer.knn_query(queries, k=10, num_threads=args.threads)[0])):
                # Single queries run on this thread alone: its CPU time is
                # what they cost, whatever else the machine runs.
                t_single, found = best_of(lambda: singles(single_fn, sq), clock=time.thread_time)
                t_batch, found_all = best_of(batch_fn)
                r10 = recall_at(found_all, truth)[1]
                r10_single = recall_at(found, truth[:len(sq)])[1]
                fronts[lib][0].append((r10_single, len(sq) / t_single))
                fronts[lib][1].append((r10, len(queries) / t_batch))
                row.append((r10, len(sq) / t_single, len(queries) / t_batch))
            print(f"{ef:>5} {row[0][0]:>12.4f} {row[1][0]:>8.4f} {row[0][1]:>16.0f} {row[1][1]:>8.0f} "
                  f"{row[0][2]:>15.0f} {row[1][2]:>8.0f}")
        for target in (0.9, 0.95, 0.99):
            ratios = []
            for which in (0, 1):
                a = qps_at_recall(pareto(fronts["lumo"][which]), target)
                b = qps_at_recall(pareto(fronts["hnswlib"][which]), target)
                ratios.append(f"{a / b:.2f}x" if a and b else "n/a")
            print(f"QPS ratio lumo / hnswlib at recall@10 {target}: single {ratios[0]}, batch {ratios[1]}")

        if args.filter:
            rng = np.random.default_rng(2)
            ours.ef_search = 64
            for share in (0.01, 0.1, 0.5):
                allowed = np.sort(rng.choice(n, max(1, int(share * n)), replace=False))
                exact = lumo.FlatIndex(dim, metric=metric)
                exact.add(base)
                want = exact.batch_query(queries, 10, allowed=allowed)[0]
                t, got = best_of(lambda: ours.batch_query(queries, 10, allowed=allowed)[0])
                t1, _ = best_of(lambda: [ours.query(q, 10, allowed=allowed) for q in sq], clock=time.thread_time)
                print(f"filter {share:.0%}: recall@10 {recall_at(got, want)[1]:.4f}, batch {len(queries) / t:.0f} qps, "
                      f"single {len(sq) / t1:.0f} qps (ef_search 64)")

        if args.remove:
            removal(args, ours, base, queries, metric)


def removal(args, built, base, queries, metric):
    """Recall@10 of the graph after removing a random share of its vectors, beside
    a graph of the same settings built from the vectors that remain (same ids)."""
    n, dim = base.shape
    rng = np.random.default_rng(3)
    for share in (0.1, 0.5):
        gone = np.sort(rng.choice(n, int(share * n), replace=False))
        rest = np.setdiff1d(np.arange(n), gone)
        truth = rest[numpy_knn(base[rest], queries, 10, metric)[0]]
        removed = lumo.loads(built.to_bytes())
        t0 = time.perf_counter()
        removed.remove(gone)
        t_remove = time.perf_counter() - t0
        fresh = lumo.HNSWIndex(dim, args.M, args.ef_construction, 64, metric, seed=1)
        t0 = time.perf_counter()
        fresh.add(base[rest], ids=rest)
        t_build = time.perf_counter() - t0
        cells = []
        for ef in (10, 32, 64, 128):
            removed.ef_search = fresh.ef_search = ef
            r_removed = recall_at(removed.batch_query(queries, 10)[0], truth)[1]
            r_fresh = recall_at(fresh.batch_query(queries, 10)[0], truth)[1]
            cells.append(f"ef {ef}: {r_removed:.4f} / {r_fresh:.4f}")
        print(f"remove {share:.0%} ({t_remove:.2f} s; rebuilding the rest {t_build:.2f} s), recall@10 "
              f"removed / rebuilt: " + ", ".join(cells))


if __name__ == "__main__":
    main()
