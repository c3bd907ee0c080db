"""HNSWIndex through the Python API: construction, settings, recall and exact
distances against FlatIndex, determinism, persistence, the factory and
refine. The C++ tests check the graph itself (removal, filters, file faults)."""
import copy
import pickle

import numpy as np
import pytest

import lumo


def recall(found, exact):
    return np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found.tolist(), exact.tolist())])


def test_constructor_defaults_settings_and_errors():
    index = lumo.HNSWIndex(8)
    assert isinstance(index, lumo.Index)
    assert (index.M, index.ef_construction, index.ef_search, index.metric) == (16, 200, 64, lumo.Metric.L2)
    assert isinstance(index.seed, int) and index.seed != lumo.HNSWIndex(8).seed
    assert lumo.HNSWIndex.__init__.__doc__.startswith(
        "__init__(self, dim: int, M: int = 16, ef_construction: int = 200, ef_search: int = 64, "
        "metric: Metric | str = Metric.L2, seed: int | None = None) -> None")
    index = lumo.HNSWIndex(8, 4, 50, 10, "cosine", seed=2**64 - 1)
    assert (index.M, index.ef_construction, index.ef_search, index.seed) == (4, 50, 10, 2**64 - 1)
    assert repr(index) == "HNSWIndex(dim=8, M=4, ef_construction=50, ef_search=10, metric=Cosine, size=0)"
    index.ef_search = 300
    assert index.ef_search == 300
    for name in ("M", "ef_construction", "seed"):
        with pytest.raises(AttributeError):
            setattr(index, name, 5)
    cases = [
        (lambda: lumo.HNSWIndex(0), ValueError, "dim must be >= 1"),
        (lambda: lumo.HNSWIndex(8, 1), ValueError, r"M must be in \[2, 1024\]"),
        (lambda: lumo.HNSWIndex(8, 1025), ValueError, r"M must be in \[2, 1024\]"),
        (lambda: lumo.HNSWIndex(8, ef_construction=0), ValueError, "ef_construction must be >= 1"),
        (lambda: lumo.HNSWIndex(8, ef_search=0), ValueError, "ef_search must be >= 1"),
        (lambda: setattr(index, "ef_search", 0), ValueError, "ef_search must be >= 1"),
        (lambda: lumo.HNSWIndex(8, metric="manhattan"), ValueError, "unknown metric"),
        (lambda: lumo.HNSWIndex(-1), TypeError, None),
        (lambda: lumo.HNSWIndex(8, seed=-1), TypeError, None),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert index.ef_search == 300


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_recall_and_exact_distances_on_mnist(mnist, metric):
    db, queries = mnist
    db, queries = db[:3000] / 255, queries[:100] / 255
    index = lumo.HNSWIndex(db.shape[1], 12, 100, 40, metric, seed=1)
    flat = lumo.FlatIndex(db.shape[1], metric=metric)
    index.add(db)
    flat.add(db)
    exact_ids, _ = flat.batch_query(queries, 10)
    ids, dist = index.batch_query(queries, 10)
    # Arrays this large are mapped (huge pages), in memory and when loaded.
    again = lumo.loads(index.to_bytes())
    for got, want in zip(again.batch_query(queries, 10), (ids, dist)):
        np.testing.assert_array_equal(got, want)
    # The inner product is no metric: its graph navigates less well.
    assert recall(ids, exact_ids) >= (0.9 if metric == "ip" else 0.95)
    # Each hit at the distance the exact scan gives that vector, bit for bit.
    for i in range(0, 100, 10):
        want_ids, want_dist = flat.query(queries[i], 3000)
        at = dict(zip(want_ids.tolist(), want_dist.tolist()))
        assert [at[j] for j in ids[i]] == dist[i].tolist()
        assert (np.diff(dist[i]) >= 0).all()


@pytest.mark.parametrize("repeats", ["one vector", "10 vectors x 300"])
def test_every_copy_of_a_repeated_vector_is_found(repeats):
    if repeats == "one vector":
        rows = np.ones((5000, 1), np.float32)
        index = lumo.HNSWIndex(1, M=2, ef_construction=4, seed=2)
    else:
        base = np.random.default_rng(0).standard_normal((10, 16)).astype(np.float32)
        rows = np.random.default_rng(1).permutation(np.repeat(base, 300, axis=0))
        index = lumo.HNSWIndex(16, seed=2)
    index.add(rows)
    flat = lumo.FlatIndex(rows.shape[1])
    flat.add(rows)
    n = len(rows)
    # k = n widens the beam to n: every row comes back, as the exact scan ranks them.
    for v in np.unique(rows, axis=0):
        for got, want in zip(index.query(v, n), flat.query(v, n)):
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_the_same_adds_build_the_same_index_at_any_thread_count(threads, rng):
    rows = rng.standard_normal((1500, 6)).astype(np.float32)
    queries = rng.standard_normal((30, 6)).astype(np.float32)
    lumo.set_num_threads(1)
    reference = lumo.HNSWIndex(6, 6, 40, 20, seed=5)
    reference.add(rows[:500])
    reference.add(rows[500:])
    lumo.set_num_threads(threads)
    index = lumo.HNSWIndex(6, 6, 40, 20, seed=5)
    index.add(rows[:500])
    index.add(rows[500:])
    assert index.to_bytes() == reference.to_bytes()
    ids, dist = index.batch_query(queries, 7)
    for i, q in enumerate(queries):
        one = index.query(q, 7)
        np.testing.assert_array_equal(ids[i], one[0])
        np.testing.assert_array_equal(dist[i], one[1])


def test_shapes_padding_and_errors():
    index = lumo.HNSWIndex(3, seed=1)
    ids, dist = index.query(np.zeros(3, np.float32), 4)
    assert ids.shape == dist.shape == (0,) and (ids.dtype, dist.dtype) == (np.int64, np.float32)
    index.add(np.array([[3, 4, 0], [1, 0, 0], [3, 4, 0]], np.float32))
    ids, dist = index.batch_query(np.zeros((2, 3), np.float32), 5)
    assert ids.tolist() == [[1, 0, 2, -1, -1]] * 2
    assert dist[:, :3].tolist() == [[1.0, 25.0, 25.0]] * 2 and np.isposinf(dist[:, 3:]).all()
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        index.add(np.zeros((2, 4), np.float32))
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        index.query(np.zeros(4, np.float32), 1)
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        index.batch_query(np.zeros((1, 2), np.float32), 1)
    with pytest.raises(TypeError):
        index.query(np.zeros((1, 3), np.float32), 1)
    assert len(index) == index.size() == 3


def test_persistence_pickle_and_copies_continue_alike(rng, tmp_path):
    rows = rng.standard_normal((400, 5)).astype(np.float32)
    queries = rng.standard_normal((10, 5)).astype(np.float32)
    index = lumo.HNSWIndex(5, 5, 30, 16, "ip", seed=77)
    index.add(rows[:300], ids=np.arange(300) * 3)
    index.remove([0, 3, 600])
    index.save(tmp_path / "h.lumo")
    data = index.to_bytes()
    assert (tmp_path / "h.lumo").read_bytes() == data
    for other in (lumo.load(tmp_path / "h.lumo"), lumo.loads(data), pickle.loads(pickle.dumps(index)),
                  copy.copy(index), copy.deepcopy(index)):
        assert type(other) is lumo.HNSWIndex and other.to_bytes() == data
        assert (other.seed, other.ef_search, other.metric) == (77, 16, lumo.Metric.IP)
        for a, b in zip(other.batch_query(queries, 6, allowed=np.arange(0, 900, 2)),
                        index.batch_query(queries, 6, allowed=np.arange(0, 900, 2))):
            np.testing.assert_array_equal(a, b)
        # The level draws go on from the saved counter: the same adds, the same graph.
        other.add(rows[300:], ids=np.arange(100))
        twin = lumo.loads(data)
        twin.add(rows[300:], ids=np.arange(100))
        assert other.to_bytes() == twin.to_bytes()
    np.testing.assert_array_equal(index.reconstruct([6, 9]), rows[[2, 3]])


def test_make_index_and_refine_take_it(rng):
    options = lumo.IndexOptions()
    assert (options.hnsw_m, options.ef_construction, options.ef_search, options.seed) == (16, 200, 64, None)
    options.hnsw_m, options.ef_construction, options.ef_search, options.seed = 6, 20, 9, 3
    options.metric = "cosine"
    made = lumo.make_index(lumo.IndexType.HNSW, 4, options)
    assert type(made) is lumo.HNSWIndex
    assert (made.M, made.ef_construction, made.ef_search, made.seed, made.metric) == (6, 20, 9, 3, lumo.Metric.Cosine)
    options.hnsw_m = 1
    with pytest.raises(ValueError, match=r"^M must be in \[2, 1024\]$"):
        lumo.make_index(lumo.IndexType.HNSW, 4, options)

    rows = rng.standard_normal((500, 4)).astype(np.float32)
    queries = rng.standard_normal((20, 4)).astype(np.float32)
    refine = lumo.RefineIndex(lumo.HNSWIndex(4, 6, 30, 10, seed=4), 3)
    refine.add(rows)
    assert type(refine.base) is lumo.HNSWIndex
    flat = lumo.FlatIndex(4)
    flat.add(rows)
    ids, dist = refine.batch_query(queries, 5)
    want_ids, want_dist = flat.batch_query(queries, 5)
    assert recall(ids, want_ids) >= 0.9
    loaded = lumo.loads(refine.to_bytes())
    assert type(loaded.base) is lumo.HNSWIndex
    np.testing.assert_array_equal(loaded.batch_query(queries, 5)[0], ids)
