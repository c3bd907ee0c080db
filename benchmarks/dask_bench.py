"""lumo_dask.ShardedIndex against one in-process lumo index: batch_query
throughput, the fixed cost of a fan-out, worker memory and worker responsiveness.

Data: `--rows` x 128 float32 rows drawn around `--centres` Gaussian centres
(spread `--spread`, unit noise, fixed seed), queries drawn the same way.
Three setups, each over a FlatIndex and an IVFIndex (nlist 1024, trained on a
50,000-row sample; nprobe the smallest whose recall@10 on the in-process index
reaches `--recall`, 0.95):

  in-process   one lumo index in this process, lumo's default threads (one per core)
  1w x 2t      LocalCluster of 1 worker process (2 threads), 1 shard
  2w x 1t      LocalCluster of 2 worker processes (1 thread each), 2 shards

What is measured:
  - add time (the rows go in as a dask.array of `--chunk`-row blocks, or as
    NumPy with `--add numpy`) and batch_query queries/s (1,000 queries, k = 10,
    median of `--repeats` runs after a warm-up); the sharded answers are
    compared with the in-process index's (ids and distances bit for bit);
    recall@10 is against the in-process FlatIndex, an exact search.
  - the fixed cost of a fan-out: median latency of query() of one vector on a
    10,000-row FlatIndex, in-process and sharded.
  - RSS of each worker process before and after the add, next to the raw rows
    it holds, and again after a gc.collect() in the client: an add's frames can
    outlive it in reference cycles, keeping its staged blocks on the workers.
  - responsiveness: while a batch_query of `--long-queries` runs on the Flat
    shards, a client thread per worker pings it with client.run; the longest
    round trip shows how long the worker's event loop was stalled, with the
    default step_seconds and with step_seconds = 1e9 (one lumo call per batch;
    the shards saved and loaded again with it).

lumo_dask runs lumo on as many threads as each worker has (lumo's own default,
one per core, would have two workers on two cores run four).

    python benchmarks/dask_bench.py [--rows 1000000] [--quick] [--repeats 3]
                                    [--long-queries 10000] [--add dask|numpy]
"""

import argparse
import gc
import os
import statistics
import tempfile
import threading
import time
import warnings

import dask.array as da
import numpy as np
import psutil
from distributed import Client, LocalCluster

import lumo
import lumo_dask
from lumo_dask import _worker

K = 10
MIB = 1 << 20


def own_rss():
    return psutil.Process(os.getpid()).memory_info().rss


def lumo_threads():
    # lumo's functions do not pickle: a function of this module goes by value.
    import lumo

    return lumo.num_threads()


def blobs(rows, queries, long_queries, dim, centres, spread, seed):
    """Rows around `centres` Gaussian centres; both query sets from the same mixture."""
    rng = np.random.default_rng(seed)
    c = (rng.standard_normal((centres, dim)) * spread).astype(np.float32)

    def draw(count):
        x = c[rng.integers(0, centres, count)]
        x += rng.standard_normal((count, dim), dtype=np.float32)
        return x

    return draw(rows), draw(queries), draw(long_queries)


def timed(fn, repeats):
    """(warm-up result, seconds of each of `repeats` further runs)."""
    out = fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return out, times


def recall_at(ids, truth):
    return float(np.mean([len(set(a) & set(b)) / truth.shape[1]
                          for a, b in zip(ids.tolist(), truth.tolist())]))


def same(a, b):
    return bool(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]))


def single_latency(query, queries, count):
    """Seconds of each of `count` one-vector queries, after a few warm-ups."""
    for q in queries[:5]:
        query(q, K)
    times = []
    for i in range(count):
        q = queries[i % len(queries)]
        start = time.perf_counter()
        query(q, K)
        times.append(time.perf_counter() - start)
    return times


def latency_row(setup, call, times, same_answers="-"):
    return [setup, call, f"{statistics.median(times) * 1e3:.3f}",
            f"{np.percentile(times, 90) * 1e3:.3f}", same_answers]


def rss(client, addresses):
    mem = client.run(_worker.memory, workers=list(addresses))
    return [mem[a] for a in addresses]


def settle(client, addresses, collect=False):
    """RSS once the workers have had a moment to drop what the client released.
    An add's frames can outlive it, holding its staged blocks on the workers,
    until this process's cyclic garbage collector runs: collect runs it first."""
    if collect:
        gc.collect()
    time.sleep(1.0)
    return rss(client, addresses)


def ping_while(client, addresses, work):
    """Runs work() here while one thread per worker round-trips client.run to it;
    returns (seconds of work, {address: round-trip seconds})."""
    stop = threading.Event()
    trips = {a: [] for a in addresses}

    def ping(address):
        while not stop.is_set():
            start = time.perf_counter()
            client.run(lambda: 0, workers=[address])
            trips[address].append(time.perf_counter() - start)
            stop.wait(0.02)

    threads = [threading.Thread(target=ping, args=(a,), daemon=True) for a in addresses]
    for t in threads:
        t.start()
    start = time.perf_counter()
    try:
        work()
    finally:
        elapsed = time.perf_counter() - start
        stop.set()
        for t in threads:
            t.join()
    return elapsed, trips


def table(headers, rows):
    print("| " + " | ".join(headers) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(headers))) + "|")
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    print()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--quick", action="store_true", help="100,000 rows, for a smoke test")
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--long-queries", type=int, default=10_000,
                   help="rows of the batch the responsiveness pings run against")
    p.add_argument("--centres", type=int, default=4000)
    p.add_argument("--spread", type=float, default=1.25,
                   help="scale of the centres against the unit noise: smaller overlaps more")
    p.add_argument("--nlist", type=int, default=1024)
    p.add_argument("--train-rows", type=int, default=50_000)
    p.add_argument("--recall", type=float, default=0.95,
                   help="recall@10 the IVF nprobe is chosen to reach")
    p.add_argument("--chunk", type=int, default=100_000, help="rows per dask.array block")
    p.add_argument("--add", choices=["dask", "numpy"], default="dask")
    p.add_argument("--small-rows", type=int, default=10_000, help="rows of the latency index")
    p.add_argument("--singles", type=int, default=200, help="one-vector queries timed")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args()
    if args.quick:
        args.rows = 100_000
    # At least a few blocks, or one shard would take every row.
    chunk = min(args.chunk, -(-args.rows // 10))
    dim = args.dim
    began = time.perf_counter()

    x, q, long_q = blobs(args.rows, args.queries, args.long_queries, dim, args.centres,
                         args.spread, args.seed)
    raw_mib = x.nbytes / MIB
    print(f"rows={args.rows:,} dim={dim} queries={args.queries} k={K} centres={args.centres} "
          f"spread={args.spread} nlist={args.nlist}; raw rows {raw_mib:.0f} MiB; "
          f"add as {args.add}" + (f" ({chunk:,}-row blocks)" if args.add == "dask" else ""))

    throughput = []   # index, setup, lumo threads, add s, QPS, recall, equal
    latency = []      # setup, call, median ms, p90 ms, same answers
    memory = []       # setup, index, before, after, per-process raw, after gc
    pings = []        # setup, step_seconds, batch s, pings, median, max

    # ---- in-process ---------------------------------------------------------------
    lumo.set_num_threads(0)
    threads = lumo.num_threads()
    flat = lumo.FlatIndex(dim)
    before = own_rss()
    start = time.perf_counter()
    flat.add(x)
    flat_add = time.perf_counter() - start
    memory.append(["in-process", "Flat", [before], [own_rss()], raw_mib, None])
    truth, times = timed(lambda: flat.batch_query(q, K), args.repeats)
    throughput.append(["Flat", "in-process", threads, f"{flat_add:.2f}",
                       f"{args.queries / statistics.median(times):,.0f}", "1.000", "-"])

    template = lumo.IVFIndex(dim, args.nlist)
    sample = np.random.default_rng(args.seed).choice(args.rows, min(args.train_rows, args.rows),
                                                     replace=False)
    start = time.perf_counter()
    template.train(x[np.sort(sample)], seed=args.seed)
    train_s = time.perf_counter() - start
    ivf = lumo.loads(template.to_bytes())
    before = own_rss()
    start = time.perf_counter()
    ivf.add(x)
    ivf_add = time.perf_counter() - start
    memory.append(["in-process", "IVF", [before], [own_rss()], raw_mib, None])
    sweep = {}

    def recall_for(nprobe):
        if nprobe not in sweep:
            ivf.nprobe = nprobe
            sweep[nprobe] = recall_at(ivf.batch_query(q, K)[0], truth[0])
        return sweep[nprobe]

    # Powers of two up to the target, then the smallest nprobe between the last two.
    hi = 1
    while recall_for(hi) < args.recall and hi < args.nlist:
        hi = min(2 * hi, args.nlist)
    lo = hi // 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if recall_for(mid) >= args.recall else (mid, hi)
    nprobe = hi
    ivf.nprobe = nprobe
    template.nprobe = nprobe
    print(f"IVF trained in {train_s:.2f} s on {len(sample):,} rows; recall@10 by nprobe: "
          + ", ".join(f"{n}: {r:.3f}" for n, r in sorted(sweep.items())) + f"; nprobe {nprobe}")
    ivf_truth, times = timed(lambda: ivf.batch_query(q, K), args.repeats)
    ivf_recall = recall_at(ivf_truth[0], truth[0])
    throughput.append(["IVF", "in-process", threads, f"{ivf_add:.2f}",
                       f"{args.queries / statistics.median(times):,.0f}", f"{ivf_recall:.3f}", "-"])
    del flat, ivf

    small_x = x[:args.small_rows]
    small = lumo.FlatIndex(dim)
    small.add(small_x)
    small_truth = [small.query(v, K) for v in q[:args.singles]]
    times = single_latency(small.query, q, args.singles)
    latency.append(latency_row("in-process", "FlatIndex.query", times))
    del small

    # The rows live in this process, so a dask.array of them carries them in its
    # graph: that is the path measured, and dask's warning about it is expected.
    warnings.filterwarnings("ignore", message="Sending large graph")

    def add_to(index):
        data = da.from_array(x, chunks=(chunk, dim)) if args.add == "dask" else x
        start = time.perf_counter()
        index.add(data)
        return time.perf_counter() - start

    # ---- clusters -----------------------------------------------------------------
    layouts = [("1w x 2t", 1, 2), ("2w x 1t", 2, 1)]  # name, workers, threads per worker
    for name, workers, worker_threads in layouts:
        with LocalCluster(n_workers=workers, threads_per_worker=worker_threads, processes=True,
                          host="127.0.0.1", dashboard_address=None) as cluster, \
                Client(cluster) as client:

            def measure(kind, index, reference, add_s):
                out, times = timed(lambda: index.batch_query(q, K), args.repeats)
                recall = recall_at(out[0], truth[0])
                # lumo_dask runs lumo on as many threads as each worker has.
                got = sorted(set(client.run(lumo_threads).values()))
                throughput.append([kind, name, "/".join(map(str, got)), f"{add_s:.2f}",
                                   f"{args.queries / statistics.median(times):,.0f}",
                                   f"{recall:.3f}", "yes" if same(out, reference) else "NO"])

            def build(kind, template, reference):
                """A sharded index of template holding x: its memory and throughput."""
                sharded = lumo_dask.ShardedIndex(client, template, workers)
                addresses = sharded.workers
                before = settle(client, addresses, collect=True)
                add_s = add_to(sharded)
                after = settle(client, addresses)
                memory.append([name, kind, before, after, raw_mib / workers,
                               settle(client, addresses, collect=True)])
                measure(kind, sharded, reference, add_s)
                return sharded

            # Flat: throughput, memory, then responsiveness on the same shards.
            sharded = build("Flat", lumo.FlatIndex(dim), truth)
            addresses = sharded.workers

            elapsed, trips = ping_while(client, addresses,
                                        lambda: sharded.batch_query(long_q, K))
            pings.append([name, lumo_dask.STEP_SECONDS, elapsed, trips])
            with tempfile.TemporaryDirectory() as tmp:
                sharded.save(tmp)
                sharded.close()
                # Reloaded shards start without a measured rate: a warm-up batch
                # gives them one, so the long batch goes in a single call.
                sharded = lumo_dask.ShardedIndex.load(client, tmp, step_seconds=1e9)
            sharded.batch_query(q[:200], K)
            elapsed, trips = ping_while(client, sharded.workers,
                                        lambda: sharded.batch_query(long_q, K))
            pings.append([name, 1e9, elapsed, trips])
            sharded.close()

            # IVF: the shards share the template's centroids and nprobe.
            build("IVF", template, ivf_truth).close()

            # The fixed cost of a fan-out: one vector, a small index, next to a
            # bare task's round trip.
            times = single_latency(lambda v, k: client.submit(lambda: 0, pure=False).result(),
                                   q, args.singles)
            latency.append(latency_row(name, "client.submit(lambda: 0).result()", times))
            sharded = lumo_dask.ShardedIndex(client, lumo.FlatIndex(dim), workers)
            sharded.add(small_x)
            times = single_latency(sharded.query, q, args.singles)
            ok = all(same(sharded.query(v, K), small_truth[i])
                     for i, v in enumerate(q[:args.singles]))
            latency.append(latency_row(name, f"ShardedIndex.query, {workers} shard(s)", times,
                                       "yes" if ok else "NO"))
            sharded.close()

    print(f"\n## batch_query, {args.queries} queries, k={K}, {args.rows:,} x {dim}, "
          f"IVF nlist {args.nlist} nprobe {nprobe}\n")
    table(["index", "setup", "lumo threads / process", "add s", "queries/s",
           "recall@10", "same as in-process"], throughput)

    print(f"## query() of one vector, k={K}, Flat over {len(small_x):,} rows, "
          f"{args.singles} queries\n")
    table(["setup", "call", "median ms", "p90 ms", "same as in-process"], latency)

    print(f"## RSS (MiB) of each worker (in-process: of this process) before and after "
          f"the add; raw rows {raw_mib:.0f} MiB in all\n")
    def mib(values):
        return "-" if values is None else " / ".join(f"{v / MIB:.0f}" for v in values)

    table(["setup", "index", "raw rows / process", "RSS before", "RSS after", "increase",
           "RSS after gc.collect() here", "increase"],
          [[s, kind, f"{per:.0f}", mib(before), mib(after),
            mib([a - b for a, b in zip(after, before)]), mib(collected),
            "-" if collected is None else mib([a - b for a, b in zip(collected, before)])]
           for s, kind, before, after, per, collected in memory])

    print(f"## client.run round trips to each worker during a Flat batch_query of "
          f"{args.long_queries:,} queries\n")
    table(["setup", "step_seconds", "batch s", "queries/s", "pings / worker", "median ms",
           "max ms"],
          [[s, f"{step:g}", f"{elapsed:.2f}", f"{args.long_queries / elapsed:,.0f}",
            " / ".join(str(len(t)) for t in trips.values()),
            " / ".join(f"{statistics.median(t) * 1e3:.1f}" for t in trips.values()),
            " / ".join(f"{max(t) * 1e3:.0f}" for t in trips.values())]
           for s, step, elapsed, trips in pings])
    print(f"total {time.perf_counter() - began:.0f} s")


if __name__ == "__main__":
    main()
