"""Metric selection from Python: the enum and its names, every kind against a
float64 reference of its metric, files and the factory."""
import enum

import numpy as np
import pytest

import lumo

DIM = 16


def exact(base, queries, metric, k):
    """The k nearest rows by the metric in float64, ties by row."""
    b = base.astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "cosine":
        b /= np.linalg.norm(b, axis=1, keepdims=True)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
    if metric == "l2":
        d = (q ** 2).sum(1)[:, None] - 2 * q @ b.T + (b ** 2).sum(1)[None, :]
    else:
        d = 1 - q @ b.T
    order = np.argsort(d, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(d, order, 1)


@pytest.fixture
def data(rng):
    # Unequal norms, so that IP and cosine rank differently.
    scale = rng.uniform(0.2, 5, (400, 1))
    base = (rng.standard_normal((400, DIM)) * scale).astype(np.float32)
    queries = rng.standard_normal((30, DIM)).astype(np.float32)
    return base, queries


def test_metric_enum_and_names():
    assert issubclass(lumo.Metric, enum.Enum)
    assert [m.name for m in lumo.Metric] == ["L2", "IP", "Cosine"]
    for given, want in [(lumo.Metric.IP, lumo.Metric.IP), ("ip", lumo.Metric.IP),
                        ("cosine", lumo.Metric.Cosine), ("COSINE", lumo.Metric.Cosine),
                        ("l2", lumo.Metric.L2)]:
        assert lumo.FlatIndex(4, metric=given).metric is want
        assert lumo.IVFIndex(4, 100, metric=given).metric is want
        options = lumo.IndexOptions()
        options.metric = given
        assert options.metric is want
    assert lumo.FlatIndex(4).metric is lumo.Metric.L2
    for make in (lambda m: lumo.FlatIndex(4, metric=m), lambda m: lumo.IVFIndex(4, 100, metric=m),
                 lambda m: setattr(lumo.IndexOptions(), "metric", m)):
        with pytest.raises(ValueError, match="unknown metric"):
            make("dot")
        with pytest.raises(TypeError):
            make(None)
    with pytest.raises(TypeError):
        lumo.FlatIndex(4, "ip")  # keyword only


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_flat_is_exact_for_every_metric(data, metric):
    base, queries = data
    index = lumo.FlatIndex(DIM, metric=metric)
    index.add(base)
    ids, dists = index.batch_query(queries, 10)
    want_ids, want_d = exact(base, queries, metric, 10)
    np.testing.assert_allclose(dists, want_d, rtol=1e-5, atol=1e-5)
    assert (ids[:, 0] == want_ids[:, 0]).all()
    one = index.query(queries[3], 10)
    assert (one[0] == ids[3]).all() and (one[1] == dists[3]).all()
    if metric == "cosine":
        # The same quantity as cosine_distance, a zero vector at 1 from all.
        np.testing.assert_allclose(dists[:, 0], lumo.cosine_distance(queries, base[ids[:, 0]]), atol=1e-6)
        zero = lumo.FlatIndex(DIM, metric=metric)
        zero.add(np.zeros((3, DIM), np.float32))
        assert (zero.query(queries[0], 3)[1] == 1.0).all()


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_ivf_pq_and_refine_rank_by_the_metric(data, metric):
    base, queries = data
    want_ids, _ = exact(base, queries, metric, 10)
    raw = lumo.IVFIndex(DIM, 100, nprobe=100, metric=metric)
    raw.train(base, max_iters=5, seed=1)
    raw.add(base)
    assert (raw.batch_query(queries, 10)[0][:, 0] == want_ids[:, 0]).all()

    pq = lumo.IVFIndex(DIM, 100, nprobe=100, metric=metric)
    pq.enable_pq(4, 16)
    pq.train(base, max_iters=5, seed=1)
    refine = lumo.RefineIndex(pq, k_factor=40)
    refine.add(base)
    assert refine.metric is pq.metric is {"ip": lumo.Metric.IP, "cosine": lumo.Metric.Cosine}[metric]
    ids, dists = refine.batch_query(queries, 10)
    # Exact re-ranking of a wide candidate set finds the true nearest.
    assert (ids[:, 0] == want_ids[:, 0]).mean() > 0.9
    for mode in (lumo.PQDistance.ADC, lumo.PQDistance.SDC):
        pq.pq_distance = mode
        found = pq.batch_query(queries, 10)[0]
        hits = np.mean([len(set(f) & set(t)) for f, t in zip(found, want_ids)]) / 10
        assert hits > 0.3, (mode, hits)


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_files_and_factory_keep_the_metric(data, metric, tmp_path):
    base, queries = data
    options = lumo.IndexOptions()
    options.metric = metric
    options.pq_subspaces = 4
    options.pq_centroids = 16
    ivf = lumo.make_index(lumo.IndexType.IVF, DIM, options)
    ivf.train(base, max_iters=3, seed=2)
    ivf.add(base)
    flat = lumo.make_index(lumo.IndexType.Flat, DIM, options)
    flat.add(base, ids=np.arange(400) * 3)
    for index in (ivf, flat):
        path = tmp_path / "x.lumo"
        index.save(path)
        loaded = lumo.load(path)
        assert loaded.metric == index.metric != lumo.Metric.L2
        for a, b in zip(loaded.batch_query(queries, 5), index.batch_query(queries, 5)):
            assert (a == b).all()
