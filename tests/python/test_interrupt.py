"""Ctrl-C: every long call stops within half a second of SIGINT with
KeyboardInterrupt and leaves the index as it was, on one thread and on more
threads than cores. Run in a child interpreter, which the test interrupts from
another process at each step (a Python thread could not run while the call
holds the interpreter lock)."""
import os
import select
import signal
import subprocess
import sys
import time

import pytest

# Each call would run for seconds or for ever; (setup, call, state that must
# not change) in the child, where rng, np and lumo are in scope.
CHILD = r"""
import sys, time
import numpy as np
import lumo

rng = np.random.default_rng(0)
x = rng.standard_normal((100_000, 32), dtype=np.float32)
many = np.repeat(x, 10, axis=0)

ivf = lumo.IVFIndex(32, 16384)
ivf.train(x[:17_000], max_iters=1, seed=1)
scan = lumo.IVFIndex(32, 256)
scan.train(x, max_iters=1, seed=1)
scan.add(x)
scan.nprobe = 256
base = lumo.IVFIndex(32, 256)
base.enable_pq(8)
base.train(x, max_iters=1, seed=1)
base.nprobe = 256
refine = lumo.RefineIndex(base, k_factor=10)
refine.add(x)
flat = lumo.FlatIndex(32)
flat.add(x)
graph = lumo.HNSWIndex(32, M=8, ef_construction=40, seed=1)
graph.add(x[:20_000])
graph.ef_search = 1000

calls = {
    "IVFIndex.train": (lambda: lumo.IVFIndex(32, 4096).train(x, max_iters=1_000_000, seed=1), None),
    "PQCodebook.train": (lambda: lumo.PQCodebook(32, 16).train(x, max_iters=1_000_000, seed=1), None),
    "IVFIndex.add": (lambda: ivf.add(many), lambda: ivf.size()),
    "FlatIndex.batch_query": (lambda: flat.batch_query(many[:400_000], 10), lambda: flat.size()),
    "IVFIndex.batch_query": (lambda: scan.batch_query(many[:400_000], 10), lambda: scan.size()),
    "RefineIndex.batch_query": (lambda: refine.batch_query(many[:400_000], 10), lambda: refine.size()),
    "HNSWIndex.add": (lambda: lumo.HNSWIndex(32, M=16, ef_construction=400, seed=1).add(many[:300_000]),
                      None),
    "HNSWIndex.batch_query": (lambda: graph.batch_query(many[:200_000], 10), lambda: graph.size()),
}
print("ready", flush=True)
for line in sys.stdin:
    threads, name = line.split()
    lumo.set_num_threads(int(threads))
    call, state = calls[name]
    before = state() if state else None
    print("started", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        after = state() if state else None
        print("interrupted", time.monotonic(), after == before, flush=True)
"""

NAMES = ["IVFIndex.train", "PQCodebook.train", "IVFIndex.add", "FlatIndex.batch_query",
         "IVFIndex.batch_query", "RefineIndex.batch_query", "HNSWIndex.add", "HNSWIndex.batch_query"]
# AddressSanitizer slows every step of our own code several times over.
LIMIT = 2.0 if os.environ.get("LUMO_ASAN") else 0.5


def words_of(proc, timeout=30.0):
    """The next line of the child, split; fails rather than waits for ever."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "the child did not answer"
    return proc.stdout.readline().split()


@pytest.fixture(scope="module")
def child():
    proc = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
    assert words_of(proc, timeout=120) == ["ready"]
    yield proc
    proc.kill()
    proc.wait()


@pytest.mark.parametrize("threads", [1, 2 * (os.cpu_count() or 1)], ids=["one-thread", "oversubscribed"])
def test_every_long_call_stops_soon_after_ctrl_c_and_changes_nothing(child, threads):
    late = {}
    for name in NAMES:
        child.stdin.write(f"{threads} {name}\n")
        child.stdin.flush()
        assert words_of(child) == ["started"], name
        time.sleep(0.25)  # well inside the call
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        words = words_of(child)
        assert words[0] == "interrupted", (name, words)
        assert words[2] == "True", f"{name} changed the index"
        late[name] = float(words[1]) - sent
    assert max(late.values()) < LIMIT, late
