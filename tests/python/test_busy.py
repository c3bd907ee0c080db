"""A long call runs Python signal handlers (its Ctrl-C check), and a handler
that waits lets other threads run: neither may change an index under a call
that is running on it. A call that conflicts with a running one (a change
during any call, a query during a change) raises RuntimeError "index is busy";
calls that only read share the index. The running call's answer and the index
are as if nothing had happened."""
import signal
import threading
import time

import numpy as np
import pytest

import lumo

BUSY = "index is busy: another call on it is running"


def handler_in_call(action):
    """Runs action() 5 ms into the call that follows (which lasts far
    longer); returns the outcomes: "ok" or the message of the exception it
    raised."""
    outcomes = []

    def handler(signum, frame):
        try:
            action()
            outcomes.append("ok")
        except RuntimeError as e:
            outcomes.append(str(e))

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    return outcomes, previous


def stop_handler(previous):
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    return rng.standard_normal((60_000, 16), dtype=np.float32)


# Rows added and queries asked by the long calls: at three threads each call
# lasts 50 ms or more, ten times the handler's delay.
ADDED = {"flat": 0, "ivf": 8, "hnsw": 15_000, "refine": 4}
ASKED = {"flat": 10_000, "ivf": 2_000, "hnsw": 20_000, "refine": 2_000}


def long_call_inputs(kind, x):
    queries = np.repeat(x[:2_000], ASKED[kind] // 2_000, axis=0)
    rows = x[20_000:20_000 + ADDED[kind]] if kind == "hnsw" else np.repeat(x[20_000:], ADDED[kind], axis=0)
    return queries, rows


_BUILT = {}


def built(kind, x):
    """A fresh copy of the kind's index over x[:20_000], built once."""
    if kind not in _BUILT:
        _BUILT[kind] = build(kind, x).to_bytes()
    return lumo.loads(_BUILT[kind])


def build(kind, x):
    if kind == "flat":
        index = lumo.FlatIndex(16)
    elif kind == "ivf":
        index = lumo.IVFIndex(16, 1024, nprobe=1024)
        index.train(x, max_iters=2, seed=1)
    elif kind == "hnsw":
        index = lumo.HNSWIndex(16, M=8, ef_construction=40, seed=1)
    else:
        base = lumo.IVFIndex(16, 1024, nprobe=1024)
        base.enable_pq(4)
        base.train(x, max_iters=2, seed=1)
        index = lumo.RefineIndex(base, k_factor=4)
    index.add(x[:20_000])
    return index


# (kind, the long call, what the handler tries, whether that conflicts).
CASES = [
    ("flat", "batch_query", "remove", True),
    ("flat", "batch_query", "add", True),
    ("flat", "batch_query", "query", False),
    ("flat", "batch_query", "save", False),
    ("ivf", "batch_query", "nprobe", True),
    ("ivf", "add", "query", True),
    ("ivf", "add", "save", True),
    ("hnsw", "add", "save", True),
    ("hnsw", "add", "query", True),
    ("hnsw", "batch_query", "remove", True),
    ("hnsw", "batch_query", "ef_search", True),
    ("refine", "batch_query", "base.remove", True),
    ("refine", "batch_query", "base.query", False),
    ("refine", "add", "base.query", True),
    ("refine", "add", "k_factor", True),
]


@pytest.mark.parametrize("kind,call,attempt,conflicts", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_a_handler_cannot_change_an_index_under_a_running_call(data, tmp_path, kind, call,
                                                                attempt, conflicts):
    lumo.set_num_threads(3)
    index, twin = built(kind, data), built(kind, data)
    queries, rows = long_call_inputs(kind, data)
    target = index.base if attempt.startswith("base.") else index
    actions = {
        "remove": lambda: target.remove(np.arange(100)),
        "add": lambda: target.add(data[:10]),
        "query": lambda: target.query(data[0], 3),
        "save": lambda: target.save(tmp_path / "checkpoint.lumo"),
        "nprobe": lambda: setattr(target, "nprobe", 1),
        "ef_search": lambda: setattr(target, "ef_search", 10),
        "k_factor": lambda: setattr(target, "k_factor", 1),
    }
    outcomes, previous = handler_in_call(actions[attempt.removeprefix("base.")])
    try:
        if call == "add":
            index.add(rows)
        else:
            got = index.batch_query(queries, 5)
    finally:
        stop_handler(previous)
    assert outcomes == [BUSY if conflicts else "ok"]
    # What the call did is what it does alone.
    if call == "add":
        twin.add(rows)
        assert index.to_bytes() == twin.to_bytes()
    else:
        want = twin.batch_query(queries, 5)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_a_handler_that_raises_busy_stops_the_call_and_the_index_stays_whole(data):
    """A handler that lets the error out ends the long call with it; the
    index neither crashes nor changes."""
    flat = built("flat", data)
    before = flat.to_bytes()
    queries = np.repeat(data, 10, axis=0)
    lumo.set_num_threads(3)
    previous = signal.signal(signal.SIGALRM, lambda *a: flat.remove(np.arange(20_000)))
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    try:
        with pytest.raises(RuntimeError, match=BUSY):
            flat.batch_query(queries, 10)
    finally:
        stop_handler(previous)
    assert flat.to_bytes() == before


def test_another_thread_cannot_change_the_index_while_a_handler_waits(data):
    """The handler sleeps (the interpreter lock is free meanwhile) and another
    thread tries to remove rows from the graph being searched."""
    graph, twin = built("hnsw", data), built("hnsw", data)
    queries, _ = long_call_inputs("hnsw", data)
    waiting, tried = threading.Event(), threading.Event()
    result = []

    def remover():
        waiting.wait(30)
        try:
            graph.remove(np.arange(10_000))
            result.append("removed")
        except RuntimeError as e:
            result.append(str(e))
        tried.set()

    def handler(signum, frame):
        waiting.set()
        tried.wait(30)
        time.sleep(0.01)

    thread = threading.Thread(target=remover)
    thread.start()
    lumo.set_num_threads(3)
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    try:
        got = graph.batch_query(queries, 5)
    finally:
        stop_handler(previous)
        waiting.set()
        thread.join()
    assert result == [BUSY]
    want = twin.batch_query(queries, 5)
    np.testing.assert_array_equal(got[0], want[0])
    assert len(graph) == 20_000


def test_a_codebook_refuses_a_conflicting_call_during_training(data):
    book = lumo.PQCodebook(16, 8, 64)
    rows = np.repeat(data, 2, axis=0)
    lumo.set_num_threads(3)
    outcomes, previous = handler_in_call(lambda: book.encode(data[0]))
    try:
        book.train(rows, max_iters=10, seed=1)
    finally:
        stop_handler(previous)
    assert outcomes == ["codebook is busy: another call on it is running"]
    twin = lumo.PQCodebook(16, 8, 64)
    twin.train(rows, max_iters=10, seed=1)
    assert book.to_bytes() == twin.to_bytes()
