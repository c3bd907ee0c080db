"""Ctrl-C latency of every long call: seconds from a SIGINT sent by another
process to the KeyboardInterrupt in the interrupted one, at several thread
counts.

Each call runs in a fresh child interpreter, which builds its inputs, says
when the call starts and reports when KeyboardInterrupt arrived; this process
sends SIGINT a fixed delay into the call. time.monotonic is one clock for
every process of the machine, so the two times compare directly.

    python benchmarks/interrupt_bench.py [--threads 1 2 15] [--calls pq_train flat_batch]
"""

import argparse
import os
import signal
import subprocess
import sys
import time

CALLS = {
    # name: (setup, the call), run in the child with np, lumo and rng in scope.
    "ivf_train": ("x = rng.standard_normal((200_000, 64), dtype=np.float32)\n"
                  "index = lumo.IVFIndex(64, 4096)",
                  "index.train(x, max_iters=1_000, seed=1)"),
    "ivf_pq_train": ("x = rng.standard_normal((100_000, 96), dtype=np.float32)\n"
                     "index = lumo.IVFIndex(96, 100); index.enable_pq(48)",
                     "index.train(x, max_iters=25, seed=1)"),
    "pq_train": ("x = rng.standard_normal((100_000, 96), dtype=np.float32)\n"
                 "book = lumo.PQCodebook(96, 48, 256)",
                 "book.train(x, max_iters=200, seed=1)"),
    "ivf_add": ("x = rng.standard_normal((50_000, 64), dtype=np.float32)\n"
                "index = lumo.IVFIndex(64, 4096); index.train(x, max_iters=1, seed=1)\n"
                "many = np.repeat(x, 40, axis=0)",
                "index.add(many)"),
    "ivf_pq_add": ("x = rng.standard_normal((50_000, 64), dtype=np.float32)\n"
                   "index = lumo.IVFIndex(64, 1024); index.enable_pq(32)\n"
                   "index.train(x, max_iters=1, seed=1)\n"
                   "many = np.repeat(x, 40, axis=0)",
                   "index.add(many)"),
    "ivf_batch": ("x = rng.standard_normal((200_000, 64), dtype=np.float32)\n"
                  "index = lumo.IVFIndex(64, 256); index.train(x, max_iters=1, seed=1)\n"
                  "index.add(x); index.nprobe = 256",
                  "index.batch_query(x[:50_000], 10)"),
    "refine_batch": ("x = rng.standard_normal((200_000, 64), dtype=np.float32)\n"
                     "base = lumo.IVFIndex(64, 256); base.enable_pq(16)\n"
                     "base.train(x, max_iters=1, seed=1); base.nprobe = 256\n"
                     "index = lumo.RefineIndex(base, k_factor=10); index.add(x)",
                     "index.batch_query(x[:50_000], 10)"),
    "flat_batch": ("x = rng.standard_normal((1_000_000, 128), dtype=np.float32)\n"
                   "index = lumo.FlatIndex(128); index.add(x)",
                   "index.batch_query(x[:100_000], 10)"),
    "hnsw_add": ("x = rng.standard_normal((400_000, 64), dtype=np.float32)\n"
                 "index = lumo.HNSWIndex(64, M=16, ef_construction=200, seed=1)",
                 "index.add(x)"),
    "hnsw_batch": ("x = rng.standard_normal((50_000, 64), dtype=np.float32)\n"
                   "index = lumo.HNSWIndex(64, M=16, ef_construction=40, seed=1); index.add(x)\n"
                   "index.ef_search = 2000; q = np.repeat(x, 20, axis=0)",
                   "index.batch_query(q, 10)"),
}

CHILD = r"""
import sys, time
import numpy as np
import lumo
lumo.set_num_threads({threads})
rng = np.random.default_rng(0)
{setup}
print("ready", flush=True)
sys.stdin.readline()
started = time.monotonic()
print("started", started, flush=True)
try:
    {call}
    print("finished", time.monotonic() - started, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def measure(name, threads, delay, timeout):
    setup, call = CALLS[name]
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(threads=threads, setup=setup, call=call)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().split() == ["ready"]
        child.stdin.write("\n")
        child.stdin.flush()
        words = child.stdout.readline().split()
        assert words[0] == "started", words
        time.sleep(delay)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        words = child.stdout.readline().split()
        if words and words[0] == "interrupted":
            return f"{float(words[1]) - sent:.3f}"
        return f"call ended after {float(words[1]):.1f} s" if words else "no answer"
    finally:
        try:
            child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 15])
    parser.add_argument("--calls", nargs="+", default=list(CALLS), choices=list(CALLS))
    parser.add_argument("--delay", type=float, default=0.7, help="seconds into the call")
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    print(f"{'call':<14}" + "".join(f"{f'{t} threads':>26}" for t in args.threads))
    for name in args.calls:
        cells = []
        for threads in args.threads:
            runs = [measure(name, threads, args.delay, timeout=120) for _ in range(args.repeats)]
            cells.append(" / ".join(runs))
        print(f"{name:<14}" + "".join(f"{c:>26}" for c in cells), flush=True)


if __name__ == "__main__":
    main()
