import enum
import gc
import sys

import numpy as np
import pytest

import lumo


def trained_ivf(rows, nlist=100, nprobe=10, pq=None, seed=1):
    ivf = lumo.IVFIndex(rows.shape[1], nlist, nprobe)
    if pq is not None:
        ivf.enable_pq(*pq)
    ivf.train(rows, max_iters=10, seed=seed)
    return ivf


def exact_knn(db, queries, k):
    """Ids of the k nearest rows in float64, ties by ascending id."""
    db64, q64 = db.astype(np.float64), queries.astype(np.float64)
    d = (q64**2).sum(1)[:, None] + (db64**2).sum(1)[None, :] - 2.0 * q64 @ db64.T
    return np.stack([np.lexsort((np.arange(len(db)), row))[:k] for row in d])


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)])


def test_classes_members_and_docstrings():
    assert issubclass(lumo.RefineIndex, lumo.Index)
    assert issubclass(lumo.IndexType, enum.Enum) and not issubclass(lumo.IndexType, int)
    assert [(m.name, m.value) for m in lumo.IndexType] == [("Flat", 0), ("IVF", 1), ("HNSW", 2)]
    docs = {
        lumo.RefineIndex.__init__: "Re-rank an empty, trained approximate index with exact distances. "
        "Add vectors through this wrapper.",
        lumo.RefineIndex.k_factor: "Candidates fetched from base per result (k * k_factor)",
        lumo.RefineIndex.base: "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex",
        lumo.RefineIndex.add: "Add matrix of vectors to base and raw storage",
        lumo.RefineIndex.query: "Query k-NN for a (dim,) vector; returns 1D (indices, distances)",
        lumo.make_index: "Construct a FlatIndex, IVFIndex or HNSWIndex from an IndexType and IndexOptions",
    }
    for member, doc in docs.items():
        assert member.__doc__.endswith(doc)
    assert lumo.RefineIndex.__init__.__doc__.startswith(
        "__init__(self, base: lumo.Index, k_factor: int = 10) -> None")
    names = [n for n in vars(lumo.RefineIndex) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "k_factor", "base", "add", "query", "batch_query", "size", "dim",
                     "remove"]
    assert "save" not in vars(lumo.RefineIndex) and "save" in vars(lumo.Index)


def test_construction_and_errors(rng):
    rows = rng.standard_normal((300, 8)).astype(np.float32)
    ivf = trained_ivf(rows)
    r = lumo.RefineIndex(ivf)
    assert (r.k_factor, r.size(), r.dim()) == (10, 0, 8)

    flat = lumo.FlatIndex(8)
    flat.add(rows[:2])
    with pytest.raises(ValueError, match="^base index must be empty$"):
        lumo.RefineIndex(flat, 0)  # emptiness is checked before k_factor
    with pytest.raises(ValueError, match="^k_factor must be >= 1$"):
        lumo.RefineIndex(lumo.FlatIndex(8), 0)
    # A wrapper cannot be wrapped: its file could not be loaded back.
    with pytest.raises(ValueError, match="^RefineIndex base must be Flat or IVF$"):
        lumo.RefineIndex(r)
    for bad in (None, lumo.IndexOptions(), rows):
        with pytest.raises(TypeError):
            lumo.RefineIndex(bad)
    with pytest.raises(TypeError):
        lumo.RefineIndex(lumo.FlatIndex(8), -1)

    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        r.add(rows[:, :4])
    untrained = lumo.RefineIndex(lumo.IVFIndex(8, 100))
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        untrained.add(rows)
    assert untrained.size() == 0 and untrained.base.size() == 0


def test_k_factor_property_steers_the_candidate_count(rng):
    # A PQ base with one probed list: how many of its candidates are re-scored
    # decides what the wrapper can find.
    rows = rng.standard_normal((2000, 16)).astype(np.float32)
    queries = rng.standard_normal((50, 16)).astype(np.float32)
    r = lumo.RefineIndex(trained_ivf(rows, nprobe=3, pq=(4, 16)), 3)
    r.add(rows)
    with pytest.raises(ValueError, match="^k_factor must be >= 1$"):
        r.k_factor = 0
    assert r.k_factor == 3
    truth = exact_knn(rows, queries, 5)
    got = {}
    for kf in (1, 3, 40):
        r.k_factor = kf
        assert r.k_factor == kf
        got[kf] = recall(r.batch_query(queries, 5)[0], truth)
    assert got[1] <= got[3] <= got[40]
    assert got[1] < got[40]


def test_results_are_exact_and_match_single_queries(rng):
    rows = rng.standard_normal((1000, 8)).astype(np.float32)
    queries = rng.standard_normal((20, 8)).astype(np.float32)
    r = lumo.RefineIndex(trained_ivf(rows, nprobe=5, pq=(2, 16)), 4)
    r.add(rows[:600])
    r.add(rows[600:])
    assert r.size() == r.base.size() == 1000
    ids, dists = r.batch_query(queries, 7)
    for q, (row_ids, row_d) in zip(queries, zip(ids, dists)):
        one_ids, one_d = r.query(q, 7)
        np.testing.assert_array_equal(one_ids, row_ids[: len(one_ids)])
        np.testing.assert_array_equal(one_d, row_d[: len(one_d)])
        # Distances are the exact squared L2 of the reported rows, ascending.
        exact = lumo.l2_distance(np.repeat(q[None], len(one_ids), 0), rows[one_ids])
        np.testing.assert_array_equal(one_d, exact)
        assert np.all(np.diff(one_d) >= 0)


def test_base_is_kept_alive_and_returned_as_itself(rng):
    rows = rng.standard_normal((300, 8)).astype(np.float32)
    ivf = trained_ivf(rows)
    refs = sys.getrefcount(ivf)
    r = lumo.RefineIndex(ivf)
    assert sys.getrefcount(ivf) == refs + 1  # the wrapper holds the base
    assert r.base is ivf and type(r.base) is lumo.IVFIndex
    base_id = id(ivf)
    del ivf
    gc.collect()
    r.add(rows)
    assert id(r.base) == base_id and r.base.size() == 300
    assert r.query(rows[7], 1)[0][0] == 7
    # Settings changed through base steer the wrapper.
    r.base.nprobe = 1
    assert r.base.nprobe == 1
    held = r.base
    refs = sys.getrefcount(held)
    del r
    gc.collect()
    assert sys.getrefcount(held) == refs - 1  # released with the wrapper

    flat = lumo.FlatIndex(3)
    assert type(lumo.RefineIndex(flat).base) is lumo.FlatIndex


def test_index_options_fields():
    o = lumo.IndexOptions()
    assert (o.capacity, o.nlist, o.nprobe, o.pq_subspaces, o.pq_centroids) == (1024, 100, 10, 0, 256)
    fields = [n for n in vars(lumo.IndexOptions) if not n.startswith("_")]
    assert fields == ["capacity", "nlist", "nprobe", "pq_subspaces", "pq_centroids", "metric", "hnsw_m",
                      "ef_construction", "ef_search", "seed"]
    assert o.metric == lumo.Metric.L2
    o.capacity, o.nlist, o.nprobe, o.pq_subspaces, o.pq_centroids = 1, 2, 3, 4, 5
    assert (o.capacity, o.nlist, o.nprobe, o.pq_subspaces, o.pq_centroids) == (1, 2, 3, 4, 5)
    for bad in (-1, 1.5, "7"):
        with pytest.raises(TypeError):
            o.nlist = bad
    assert o.nlist == 2


def test_make_index(rng):
    flat = lumo.make_index(lumo.IndexType.Flat, 8)
    assert type(flat) is lumo.FlatIndex and (flat.dim(), flat.size()) == (8, 0)
    ivf = lumo.make_index(lumo.IndexType.IVF, 8)
    assert type(ivf) is lumo.IVFIndex and ivf.nprobe == 10
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        ivf.query(np.zeros(8, np.float32), 1)
    assert type(lumo.make_index(1, 8)) is lumo.IVFIndex
    assert type(lumo.make_index(0, 8, lumo.IndexOptions())) is lumo.FlatIndex
    for bad in (3, -1, "IVF", None):
        with pytest.raises(TypeError):
            lumo.make_index(bad, 8)

    o = lumo.IndexOptions()
    o.nlist = 256
    ivf = lumo.make_index(lumo.IndexType.IVF, 8, o)
    rows = rng.standard_normal((256, 8)).astype(np.float32)
    with pytest.raises(ValueError, match="^training set must have at least nlist vectors$"):
        ivf.train(rows[:255])
    ivf.train(rows, max_iters=2, seed=1)

    o.nlist = 50
    with pytest.raises(ValueError, match=r"^nlist must be in \[100, 65535\]$"):
        lumo.make_index(lumo.IndexType.IVF, 8, opts=o)
    o.nlist, o.pq_subspaces = 100, 3
    with pytest.raises(ValueError, match="^dim must be divisible by num_subspaces$"):
        lumo.make_index(lumo.IndexType.IVF, 8, o)
    with pytest.raises(ValueError, match="^dim must be >= 1$"):
        lumo.make_index(lumo.IndexType.Flat, 0)
    # The shared default never changes.
    assert lumo.make_index(lumo.IndexType.IVF, 8).nprobe == 10


def test_refine_over_ivf_pq_recovers_raw_ivf_recall_on_mnist(mnist):
    db, queries = mnist
    truth = exact_knn(db, queries, 10)
    raw = trained_ivf(db, nlist=100, nprobe=10, seed=3)
    raw.add(db)
    pq = trained_ivf(db, nlist=100, nprobe=10, pq=(16, 256), seed=3)
    r = lumo.RefineIndex(pq, 10)
    r.add(db)
    raw_recall = recall(raw.batch_query(queries, 10)[0], truth)
    pq_recall = recall(pq.batch_query(queries, 10)[0], truth)
    refine_recall = recall(r.batch_query(queries, 10)[0], truth)
    # Both indexes probe the same lists, and the refine candidates are a
    # subset of them, so the raw IVF is the ceiling: re-ranking 100 PQ
    # candidates should come within a hair of it and well above bare PQ.
    assert refine_recall >= raw_recall - 0.005
    assert refine_recall > pq_recall + 0.05
