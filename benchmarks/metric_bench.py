"""Search speed by metric: is inner-product or cosine search slower than L2 in any index kind?

The same rows are indexed under l2, ip and cosine with the same settings and seed, kind
by kind (Flat, IVF with raw lists, IVF-PQ scored by ADC and by SDC, re-ranking over
IVF-PQ), on the sentence embeddings and on the MNIST sample in data/. The three indexes
of a kind are measured in alternating rounds, so that a busy moment of the machine falls
on every metric alike, and the best round counts: batch queries per second over all
queries and the median latency of single query() calls. Recall@10 against the exact
neighbours under each metric shows that the indexes being timed find what they should.

    python benchmarks/metric_bench.py [--datasets minilm mnist] [--nprobe 8] [--rounds 3]
"""

import argparse
import sys
import time

import numpy as np

import lumo

from report import DATASETS, K, LUMO_METRICS, METRICS, load_matrix, numpy_knn, recall_at

# Coarse clusters per data set: about sqrt(n) rows per list, so that nprobe=8 reads a
# few percent of the rows.
NLIST = {"minilm": 256, "mnist": 128}
KINDS = ("Flat", "IVF", "IVF-PQ ADC", "IVF-PQ SDC", "Refine IVF-PQ")


def load(dataset):
    files = DATASETS[dataset]
    x = load_matrix(files["base"])
    if files["queries"] is not None:
        return x, load_matrix(files["queries"])
    return x[:-1000], x[-1000:]


def build(kind, metric, base, nlist, args):
    """One index of a kind under a metric, filled with base; returns the object to query."""
    dim = base.shape[1]
    m = getattr(lumo.Metric, LUMO_METRICS[metric])
    if kind == "Flat":
        index = lumo.FlatIndex(dim, metric=m)
    else:
        index = lumo.IVFIndex(dim, nlist, args.nprobe, metric=m)
        if kind != "IVF":
            index.enable_pq(dim // 8, 256)
        index.train(base, max_iters=args.max_iters, seed=args.seed)
        if kind.startswith("IVF-PQ"):
            index.pq_distance = getattr(lumo.PQDistance, kind.split()[-1])
        if kind == "Refine IVF-PQ":
            index = lumo.RefineIndex(index, args.k_factor)
    index.add(base)
    if index.metric != m:
        raise SystemExit(f"{kind} reports metric {index.metric}, built with {m}")
    return index


def measure(index, queries, singles):
    """(batch QPS, median single-query latency in microseconds, ids of the batch)."""
    t0 = time.perf_counter()
    ids, _ = index.batch_query(queries, K)
    qps = len(queries) / (time.perf_counter() - t0)
    index.query(singles[0], K)  # warm-up
    lat = []
    for q in singles:
        t0 = time.perf_counter_ns()
        index.query(q, K)
        lat.append(time.perf_counter_ns() - t0)
    return qps, float(np.median(lat)) / 1e3, ids


def run(dataset, args):
    base, queries = load(dataset)
    nlist = NLIST[dataset]
    singles = queries[:args.single_queries]
    truth = {}
    for metric in METRICS:
        truth[metric] = numpy_knn(base, queries, K, metric)[0]
    rows = []
    for kind in KINDS:
        indexes = {metric: build(kind, metric, base, nlist, args) for metric in METRICS}
        qps = {metric: 0.0 for metric in METRICS}
        p50 = {metric: np.inf for metric in METRICS}
        recall = {}
        for r in range(args.rounds):
            # A different metric first in every round.
            for metric in METRICS[r % 3:] + METRICS[:r % 3]:
                q, lat, ids = measure(indexes[metric], queries, singles)
                qps[metric] = max(qps[metric], q)
                p50[metric] = min(p50[metric], lat)
                recall[metric] = recall_at(ids, truth[metric])[1]
        del indexes
        rows.append((kind, qps, p50, recall))
    return base.shape, nlist, rows


def print_table(title, rows):
    header = (["kind"] + [f"QPS {m}" for m in METRICS] + ["ip/l2", "cos/l2"]
              + [f"p50us {m}" for m in METRICS] + ["ip/l2", "cos/l2"]
              + [f"R@10 {m}" for m in METRICS])
    cells = []
    for kind, qps, p50, recall in rows:
        cells.append([kind]
                     + [f"{qps[m]:,.0f}" for m in METRICS]
                     + [f"{qps['ip'] / qps['l2']:.2f}", f"{qps['cosine'] / qps['l2']:.2f}"]
                     + [f"{p50[m]:,.1f}" for m in METRICS]
                     + [f"{p50['ip'] / p50['l2']:.2f}", f"{p50['cosine'] / p50['l2']:.2f}"]
                     + [f"{recall[m]:.3f}" for m in METRICS])
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(header)]
    line = lambda cs: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                for i, (c, w) in enumerate(zip(cs, widths)))
    print(title)
    print(line(header))
    print(line(["-" * w for w in widths]))
    for c in cells:
        print(line(c))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--datasets", nargs="+", choices=list(DATASETS), default=["minilm", "mnist"])
    p.add_argument("--nprobe", type=int, default=8)
    p.add_argument("--k-factor", type=int, default=4, help="re-ranking depth (default 4)")
    p.add_argument("--rounds", type=int, default=3, help="measuring rounds; the best counts")
    p.add_argument("--single-queries", type=int, default=200,
                   help="single query() calls timed per round (default 200)")
    p.add_argument("--max-iters", type=int, default=10, help="k-means iterations (default 10)")
    p.add_argument("--threads", type=int, default=0, help="0: every core (default)")
    p.add_argument("--seed", type=int, default=1234)
    args = p.parse_args()
    lumo.set_num_threads(args.threads)
    started = time.time()
    print(f"lumo {lumo.__version__}, {lumo.num_threads()} threads, k={K}, nprobe={args.nprobe}, "
          f"k_factor={args.k_factor}, PQ dim/8 x 8 bits, best of {args.rounds} rounds")
    print("QPS: batch_query of every query; p50us: median single query() call; "
          "QPS ratios above 1 = faster than l2, latency ratios above 1 = slower than l2")
    for dataset in args.datasets:
        (n, dim), nlist, rows = run(dataset, args)
        print()
        print_table(f"{dataset}: {n:,} x {dim}, nlist={nlist}", rows)
    print(f"\n{time.time() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
