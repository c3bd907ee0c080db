"""FlatIndex throughput: single queries and one batch_query, at several thread counts.

Every query scans all n stored vectors, so the effective scan bandwidth is
n * dim * 4 bytes per query times queries per second.

    python benchmarks/flat_bench.py [--n 100000] [--dim 128] [--k 10] [--threads 1 2]
"""

import argparse
import statistics
import time

import numpy as np

import lumo


def timed(fn, repeats):
    """Seconds of each of `repeats` runs of fn, after one warm-up run."""
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--single", type=int, default=200, help="single queries per timed run")
    parser.add_argument("--batch", type=int, default=1000, help="rows of the batch query")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    data = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    queries = rng.standard_normal((max(args.single, args.batch), args.dim), dtype=np.float32)
    index = lumo.FlatIndex(args.dim)
    index.add(data)
    scan_bytes = args.n * args.dim * 4  # stored vectors read per query

    singles = queries[: args.single]
    batch = queries[: args.batch]

    def run_single():
        for q in singles:
            index.query(q, args.k)

    def run_batch():
        index.batch_query(batch, args.k)

    print(f"FlatIndex n={args.n} dim={args.dim} k={args.k}, median (best) of {args.repeats} runs, "
          f"{scan_bytes / 2**20:.1f} MiB scanned per query")
    print(f"{'mode':<22}{'threads':>8}{'queries/s':>20}{'scan GB/s':>20}")
    for threads in args.threads:
        lumo.set_num_threads(threads)
        for mode, fn, count in ((f"query x{args.single}", run_single, args.single),
                                (f"batch_query ({args.batch})", run_batch, args.batch)):
            times = timed(fn, args.repeats)
            median_qps, best_qps = count / statistics.median(times), count / min(times)
            print(f"{mode:<22}{threads:>8}"
                  f"{f'{median_qps:,.0f} ({best_qps:,.0f})':>20}"
                  f"{f'{median_qps * scan_bytes / 1e9:.2f} ({best_qps * scan_bytes / 1e9:.2f})':>20}")
    lumo.set_num_threads(0)


if __name__ == "__main__":
    main()
