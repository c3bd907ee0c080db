import enum

import numpy as np
import pytest

import lumo

NOT_TRAINED = r"train\(\) has not be run yet"


def exact_neighbours(db, queries, k):
    """Exact k nearest ids by float64 brute force, ties by ascending id."""
    db64, q64 = db.astype(np.float64), queries.astype(np.float64)
    d = (q64**2).sum(1)[:, None] + (db64**2).sum(1)[None, :] - 2.0 * q64 @ db64.T
    return np.stack([np.lexsort((np.arange(len(db)), row))[:k] for row in d])


def recall_at(ids, want):
    k = want.shape[1]
    return np.mean([len(set(a) & set(b)) / k for a, b in zip(ids.tolist(), want.tolist())])


@pytest.fixture(scope="module")
def mnist_truth(mnist):
    db, queries = mnist
    return exact_neighbours(db, queries, 10)


@pytest.fixture
def clustered(rng):
    """400 rows of dimension 8 around 20 well separated centres, and 30 queries."""
    centres = rng.standard_normal((20, 8)) * 10
    rows = centres[rng.integers(0, 20, 400)] + rng.standard_normal((400, 8))
    queries = centres[rng.integers(0, 20, 30)] + rng.standard_normal((30, 8))
    return rows.astype(np.float32), queries.astype(np.float32)


def test_enum_class_and_docstrings():
    assert issubclass(lumo.PQDistance, enum.Enum) and not issubclass(lumo.PQDistance, int)
    assert [(m.name, m.value) for m in lumo.PQDistance] == [("ADC", 0), ("SDC", 1)]
    assert issubclass(lumo.IVFIndex, lumo.Index)
    members = [name for name in vars(lumo.IVFIndex) if not name.startswith("__") or name == "__init__"]
    assert members == ["__init__", "train", "enable_pq", "nprobe", "pq_distance",
                       "add", "query", "batch_query", "size", "dim", "remove",
                       "nlist", "is_trained", "list_sizes"]
    docs = {
        lumo.IVFIndex.__init__: "Construct IVFIndex with vector dimension, number of coarse clusters, "
        "and search breadth",
        lumo.IVFIndex.train: "Run k-means over sample vectors to compute coarse centroids",
        lumo.IVFIndex.enable_pq: "Enable PQ compression of residuals. Call before train()/add().",
        lumo.IVFIndex.add: "Add matrix of vectors to index",
        lumo.IVFIndex.size: "Get number of indexed vectors",
    }
    for method, doc in docs.items():
        assert method.__doc__.endswith("\n\n" + doc)
    assert lumo.IVFIndex.nprobe.__doc__ == "Number of clusters scanned per query; can be changed after training"
    assert lumo.IVFIndex.pq_distance.__doc__ == (
        "How queries score PQ codes: PQDistance.ADC (default, more accurate) or PQDistance.SDC")
    assert lumo.IVFIndex.__init__.__doc__.startswith(
        "__init__(self, dim: int, nlist: int, nprobe: int = 10, *, metric: Metric | str = "
        "Metric.L2) -> None")
    assert "max_iters: int = 25, seed: int | None = None) -> None" in lumo.IVFIndex.train.__doc__
    assert lumo.IVFIndex.enable_pq.__doc__.startswith(
        "enable_pq(self, num_subspaces: int, centroids_per_subspace: int = 256) -> None")


def test_construction_and_settings():
    index = lumo.IVFIndex(8, 100)
    assert (index.nprobe, index.size(), index.dim()) == (10, 0, 8)
    assert index.pq_distance is lumo.PQDistance.ADC

    wide = lumo.IVFIndex(8, 100, 500)  # accepted here, not through the property
    assert wide.nprobe == 500
    for bad in (500, 0):
        with pytest.raises(ValueError, match=r"^nprobe must be in \[1, nlist\]$"):
            wide.nprobe = bad
        assert wide.nprobe == 500
    wide.nprobe = 100
    assert wide.nprobe == 100

    index.pq_distance = lumo.PQDistance.SDC
    assert index.pq_distance is lumo.PQDistance.SDC
    index.pq_distance = 0
    assert index.pq_distance is lumo.PQDistance.ADC
    index.pq_distance = 1
    assert index.pq_distance is lumo.PQDistance.SDC
    with pytest.raises(TypeError):
        index.pq_distance = 2


@pytest.mark.parametrize("args, error, message", [
    ((8, 99), ValueError, r"nlist must be in \[100, 65535\]"),
    ((8, 65536), ValueError, r"nlist must be in \[100, 65535\]"),
    ((0, 50), ValueError, r"nlist must be in \[100, 65535\]"),
    ((0, 100), ValueError, r"dim must be >= 1"),
    ((8, 100, 0), ValueError, r"nprobe must be >= 1"),
    ((8, -100), TypeError, None),
])
def test_constructor_errors(args, error, message):
    with pytest.raises(error, match=None if message is None else f"^{message}$"):
        lumo.IVFIndex(*args)


def test_state_and_argument_errors(rng):
    data = rng.standard_normal((300, 8)).astype(np.float32)
    index = lumo.IVFIndex(8, 100, 4)
    for call in (lambda: index.add(data), lambda: index.query(data[0], 3),
                 lambda: index.batch_query(data[:2], 3)):
        with pytest.raises(RuntimeError, match=f"^{NOT_TRAINED}$"):
            call()
    with pytest.raises(ValueError, match="^training vector dimension does not match index dimension$"):
        index.train(np.zeros((1000, 7), np.float32))
    with pytest.raises(ValueError, match="^training set must have at least nlist vectors$"):
        index.train(data[:99])
    for seed in (-1, 2**32, 1.5):
        with pytest.raises(TypeError):
            index.train(data, seed=seed)
    with pytest.raises(ValueError, match="^dim must be divisible by num_subspaces$"):
        index.enable_pq(3)
    with pytest.raises(ValueError, match=r"^centroids_per_subspace must be in \[1, 256\]$"):
        index.enable_pq(4, 257)
    assert index.size() == 0

    index.train(data, max_iters=2, seed=4294967295)
    with pytest.raises(RuntimeError, match="^train\\(\\) has already been called$"):
        index.train(data)
    with pytest.raises(RuntimeError, match=r"^enable_pq must be called before train\(\)/add\(\)$"):
        index.enable_pq(4)
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        index.add(np.zeros((2, 9), np.float32))
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        index.query(np.zeros(9, np.float32), 1)
    index.add(data[:5])
    with pytest.raises(RuntimeError, match=r"^train\(\) cannot be called after add\(\)$"):
        index.train(data)


@pytest.mark.parametrize("pq", [False, True])
def test_seeded_training_is_reproducible(pq, clustered):
    rows, queries = clustered
    results = []
    for _ in range(2):
        index = lumo.IVFIndex(8, 100, 5)
        if pq:
            index.enable_pq(4)  # 256 centroids per subspace
        index.train(rows, max_iters=5, seed=5)
        index.add(rows)
        results.append(index.batch_query(queries, 7))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


@pytest.mark.parametrize("pq", [False, True])
@pytest.mark.parametrize("threads", [1, 2])
def test_batch_query_matches_single_queries_and_pads(pq, threads, clustered):
    rows, queries = clustered
    index = lumo.IVFIndex(8, 100, 3)
    if pq:
        index.enable_pq(2, 16)
    index.train(rows, max_iters=5, seed=1)
    lumo.set_num_threads(threads)
    index.add(rows)
    assert index.size() == len(rows)
    k = 50  # more than three small lists hold: the tail is padding
    for mode in lumo.PQDistance:
        index.pq_distance = mode
        ids, dist = index.batch_query(queries, k)
        assert ids.shape == dist.shape == (len(queries), k)
        assert (ids.dtype, dist.dtype) == (np.int64, np.float32)
        for i, q in enumerate(queries):
            one_ids, one_dist = index.query(q, k)
            n = len(one_ids)
            assert 0 < n < k
            np.testing.assert_array_equal(ids[i, :n], one_ids)
            np.testing.assert_array_equal(dist[i, :n], one_dist)
            assert (ids[i, n:] == -1).all() and np.isposinf(dist[i, n:]).all()
            assert (np.diff(one_dist) >= 0).all()
    assert index.query(queries[0], 0)[0].shape == (0,)


def test_raw_distances_are_exact_squared_l2(clustered):
    rows, queries = clustered
    index = lumo.IVFIndex(8, 100, 100)
    index.train(rows, max_iters=3, seed=2)
    index.add(rows)
    ids, dist = index.query(queries[0], 400)
    want = ((rows[ids].astype(np.float64) - queries[0]) ** 2).sum(1)
    np.testing.assert_allclose(dist, want, rtol=1e-5)
    np.testing.assert_array_equal(ids[:10], exact_neighbours(rows, queries[:1], 10)[0])
    own_ids, own_dist = index.query(rows[17], 1)
    assert own_ids.tolist() == [17] and own_dist.tolist() == [0.0]


def test_raw_recall_on_mnist(mnist, mnist_truth):
    db, queries = mnist
    index = lumo.IVFIndex(db.shape[1], 100, 10)
    index.train(db, max_iters=10, seed=1)
    index.add(db)
    ids, _ = index.batch_query(queries, 10)
    assert recall_at(ids, mnist_truth) >= 0.90
    index.nprobe = 100  # every list: exact search
    ids, _ = index.batch_query(queries[:200], 10)
    assert recall_at(ids, mnist_truth[:200]) == 1.0


def test_pq_recall_on_mnist(mnist, mnist_truth):
    db, queries = mnist
    index = lumo.IVFIndex(db.shape[1], 100, 10)
    index.enable_pq(16, 256)
    index.train(db, max_iters=8, seed=1)
    index.add(db)
    ids, _ = index.batch_query(queries, 10)
    assert recall_at(ids, mnist_truth) >= 0.50
    index.pq_distance = lumo.PQDistance.SDC
    sdc_ids, _ = index.batch_query(queries, 10)
    assert not np.array_equal(sdc_ids, ids)
