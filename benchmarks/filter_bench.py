"""Filtered flat search against the unfiltered scan: a query allowed to see 1 %
of the ids reads only those rows (assigned ids) or one pass over the id column
(the caller's ids), so it should cost a small fraction of a full scan.

    python benchmarks/filter_bench.py [--n 100000] [--dim 128] [--share 0.01] [--threads 1]
"""

import argparse
import time

import numpy as np

import lumo


def best(fn, repeats):
    """The fastest of `repeats` runs of fn, in seconds."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--share", type=float, default=0.01, help="share of the ids allowed")
    p.add_argument("--threads", type=int, default=1)
    args = p.parse_args()
    lumo.set_num_threads(args.threads)
    rng = np.random.default_rng(0)
    base = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((200, args.dim)).astype(np.float32)
    singles = queries[:50]
    for mode in ("assigned", "caller's"):
        flat = lumo.FlatIndex(args.dim)
        if mode == "assigned":
            flat.add(base)
            ids = np.arange(args.n)
        else:
            ids = rng.permutation(10**9)[:args.n]
            flat.add(base, ids=ids)
        allowed = rng.choice(ids, max(1, int(args.share * args.n)), replace=False)
        single = best(lambda: [flat.query(q, 10) for q in singles], 5) / len(singles)
        single_f = best(lambda: [flat.query(q, 10, allowed=allowed) for q in singles], 5) / len(singles)
        batch = best(lambda: flat.batch_query(queries, 10), 3) / len(queries)
        batch_f = best(lambda: flat.batch_query(queries, 10, allowed=allowed), 3) / len(queries)
        print(f"{mode} ids: single {single * 1e3:.3f} ms, filtered {single_f * 1e3:.3f} ms "
              f"({single / single_f:.1f}x); batch {batch * 1e3:.3f} ms/query, filtered "
              f"{batch_f * 1e3:.3f} ms/query ({batch / batch_f:.1f}x)")


if __name__ == "__main__":
    main()
