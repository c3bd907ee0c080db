import numpy as np
import pytest

import lumo

DIM_MISMATCH_ADD = "vector dimension does not match index dimension"
DIM_MISMATCH_QUERY = "query dimension does not match index dimension"
HITS = "tuple[numpy.ndarray[dtype=int64], numpy.ndarray[dtype=float32]]"


def brute_force(db, queries, k):
    """Exact neighbours in float64, ties by ascending id: (ids, squared distances)."""
    db64, q64 = db.astype(np.float64), queries.astype(np.float64)
    d = (q64**2).sum(1)[:, None] + (db64**2).sum(1)[None, :] - 2.0 * q64 @ db64.T
    ids = np.stack([np.lexsort((np.arange(len(db)), row))[:k] for row in d])
    return ids, np.take_along_axis(d, ids, axis=1)


def test_classes_and_docstrings():
    assert issubclass(lumo.FlatIndex, lumo.Index)
    assert isinstance(lumo.FlatIndex(2), lumo.Index)
    with pytest.raises(TypeError):
        lumo.Index()
    docs = {
        lumo.FlatIndex.__init__: "Construct FlatIndex with vector dimension",
        lumo.FlatIndex.add: "Add matrix of vectors to index",
        lumo.FlatIndex.query: "Query k-NN for a (dim,) vector; returns 1D (indices, distances)",
        lumo.FlatIndex.batch_query: "Query k-NN for each row; returns (indices, distances) arrays of shape "
        "(num_queries, k), padded with -1 / inf",
        lumo.FlatIndex.size: "Get number of indexed vectors",
        lumo.FlatIndex.dim: "Get vector dimension",
    }
    for method, doc in docs.items():
        assert method.__doc__.endswith("\n\n" + doc)
    assert lumo.FlatIndex.__init__.__doc__.startswith(
        "__init__(self, dim: int, *, metric: Metric | str = Metric.L2) -> None")
    assert lumo.FlatIndex.query.__doc__.startswith("query(self, query: ")
    assert lumo.FlatIndex.batch_query.__doc__.split("\n")[0].endswith(
        ", k: int, allowed: object | None = None) -> " + HITS)


def test_construct_and_add(rng):
    index = lumo.FlatIndex(4)
    assert (index.size(), index.dim()) == (0, 4)
    index.add(rng.standard_normal((10, 4)).astype(np.float32))
    assert index.size() == 10
    index.add(np.zeros((0, 4), np.float32))
    assert index.size() == 10
    with pytest.raises(ValueError, match=f"^{DIM_MISMATCH_ADD}$"):
        index.add(np.zeros((3, 5), np.float32))
    assert index.size() == 10
    with pytest.raises(TypeError):
        index.add(np.zeros(4, np.float32))  # wrong rank
    with pytest.raises(ValueError, match="^dim must be >= 1$"):
        lumo.FlatIndex(0)
    with pytest.raises(TypeError):
        lumo.FlatIndex(-1)


def test_ids_follow_insertion_order():
    index = lumo.FlatIndex(2)
    rows = np.array([[0, 0], [10, 0], [20, 0], [30, 0]], np.float32)
    index.add(rows[:1])
    index.add(rows[1:])
    ids, dist = index.batch_query(rows, 1)
    assert ids[:, 0].tolist() == [0, 1, 2, 3]
    assert dist[:, 0].tolist() == [0.0] * 4


def test_query_results_and_padding():
    index = lumo.FlatIndex(2)
    for ids, dist in (index.query(np.zeros(2, np.float32), 3), index.query(np.zeros(2, np.float32), 0)):
        assert ids.shape == dist.shape == (0,)
        assert (ids.dtype, dist.dtype) == (np.int64, np.float32)

    # Rows 0 and 2 are identical: the lower id comes first.
    index.add(np.array([[3, 4], [1, 0], [3, 4]], np.float32))
    ids, dist = index.query(np.zeros(2, np.float32), 5)
    assert (ids.dtype, dist.dtype) == (np.int64, np.float32)
    assert ids.tolist() == [1, 0, 2]
    assert dist.tolist() == [1.0, 25.0, 25.0]  # squared, no root
    ids, dist = index.query(np.array([3, 4], np.float32), 1)
    assert ids.tolist() == [0] and dist.tolist() == [0.0]
    assert index.query(np.zeros(2, np.float32), 0)[0].shape == (0,)

    ids, dist = index.batch_query(np.array([[0, 0], [3, 4]], np.float32), 5)
    assert ids.shape == dist.shape == (2, 5)
    assert (ids.dtype, dist.dtype) == (np.int64, np.float32)
    assert ids.tolist() == [[1, 0, 2, -1, -1], [0, 2, 1, -1, -1]]
    assert dist[:, :3].tolist() == [[1.0, 25.0, 25.0], [0.0, 0.0, 20.0]]
    assert np.isposinf(dist[:, 3:]).all()

    for queries, k, shape in ((np.zeros((0, 2), np.float32), 4, (0, 4)), (np.zeros((3, 2), np.float32), 0, (3, 0))):
        ids, dist = index.batch_query(queries, k)
        assert ids.shape == dist.shape == shape
        assert (ids.dtype, dist.dtype) == (np.int64, np.float32)


def test_query_shape_errors():
    index = lumo.FlatIndex(3)
    index.add(np.ones((2, 3), np.float32))
    with pytest.raises(ValueError, match=f"^{DIM_MISMATCH_QUERY}$"):
        index.query(np.zeros(4, np.float32), 1)
    with pytest.raises(ValueError, match=f"^{DIM_MISMATCH_QUERY}$"):
        index.batch_query(np.zeros((2, 2), np.float32), 1)
    with pytest.raises(TypeError):
        index.query(np.zeros((1, 3), np.float32), 1)
    with pytest.raises(TypeError):
        index.batch_query(np.zeros(3, np.float32), 1)
    with pytest.raises(TypeError):
        index.query(np.zeros(3, np.float32), -1)


@pytest.mark.parametrize("k", [pytest.param(2**40, marks=pytest.mark.real_allocator), 2**62, 2**64 - 1])
def test_batch_query_result_too_large_is_an_error(k):
    index = lumo.FlatIndex(3)
    index.add(np.ones((2, 3), np.float32))
    with pytest.raises((ValueError, MemoryError)):
        index.batch_query(np.zeros((4, 3), np.float32), k)
    if k >= 2**62:
        # No rows, yet a row of the result would span more bytes than a
        # stride can count.
        with pytest.raises(ValueError, match="^batch_query result is too large$"):
            index.batch_query(np.zeros((0, 3), np.float32), k)
    # One query with a huge k gives what the index holds.
    assert index.query(np.zeros(3, np.float32), k)[0].tolist() == [0, 1]


def test_other_dtypes_layouts_and_read_only_inputs(rng):
    data = rng.standard_normal((50, 6))
    queries = rng.standard_normal((7, 6))
    reference = lumo.FlatIndex(6)
    reference.add(data.astype(np.float32))
    want = reference.batch_query(queries.astype(np.float32), 5)

    index = lumo.FlatIndex(6)
    index.add(np.asfortranarray(data))  # float64, Fortran order: converted
    frozen = queries.astype(np.float32)
    frozen.flags.writeable = False
    for got in (index.batch_query(queries, 5), index.batch_query(frozen, 5)):
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(index.query(frozen[2], 5)[0], want[0][2])


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_batch_query_matches_single_queries(threads, rng):
    # Small integers: many equal distances, so the tie order is exercised too.
    data = rng.integers(0, 3, (600, 5)).astype(np.float32)
    queries = rng.integers(0, 3, (40, 5)).astype(np.float32)
    index = lumo.FlatIndex(5)
    index.add(data)
    lumo.set_num_threads(threads)
    ids, dist = index.batch_query(queries, 12)
    for i, q in enumerate(queries):
        single = index.query(q, 12)
        np.testing.assert_array_equal(ids[i], single[0])
        np.testing.assert_array_equal(dist[i], single[1])
    want_ids, want_dist = brute_force(data, queries, 12)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(dist, want_dist)


def test_results_own_their_memory(rng):
    index = lumo.FlatIndex(4)
    index.add(rng.standard_normal((20, 4)).astype(np.float32))
    ids, dist = index.batch_query(rng.standard_normal((3, 4)).astype(np.float32), 4)
    del index
    assert ids.flags.c_contiguous and dist.flags.c_contiguous
    assert ids.shape == (3, 4) and (ids >= 0).all() and np.isfinite(dist).all()


def test_recall_at_10_on_mnist(mnist):
    db, queries = mnist
    index = lumo.FlatIndex(db.shape[1])
    index.add(db)
    ids, dist = index.batch_query(queries, 10)
    want_ids, want_dist = brute_force(db, queries, 10)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids.tolist(), want_ids.tolist())])
    assert recall == 1.0
    np.testing.assert_allclose(dist, want_dist, rtol=1e-6)
    for i in range(0, len(queries), 100):
        np.testing.assert_array_equal(index.query(queries[i], 10)[0], ids[i])


def test_a_batch_result_beyond_free_memory_is_a_memory_error():
    """Two queries with k = 10**12 would need 24 TB of padded results: the
    call raises MemoryError instead of allocating, and a result that fits
    still comes back padded."""
    index = lumo.FlatIndex(4)
    index.add(np.ones((3, 4), np.float32))
    queries = np.ones((2, 4), np.float32)
    with pytest.raises(MemoryError, match="does not fit in the available memory"):
        index.batch_query(queries, 10**12)
    ids, _ = index.batch_query(queries, 1000)
    assert ids.shape == (2, 1000) and (ids[:, 3:] == -1).all()
