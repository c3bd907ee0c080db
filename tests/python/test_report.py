"""The pure helpers of benchmarks/report.py: file readers, recall, exact k-NN by each metric,
the exactness check, data and argument handling, Pareto fronts."""
import importlib.util
import pathlib

import numpy as np
import pytest

_PATH = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "report.py"
_spec = importlib.util.spec_from_file_location("report", _PATH)
report = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(report)


def _write_vecs(path, x):
    dims = np.full((len(x), 1), x.shape[1], dtype="<i4")
    with open(path, "wb") as f:
        f.write(np.hstack([dims.view(np.uint8), x.view(np.uint8).reshape(len(x), -1)]).tobytes())


@pytest.mark.parametrize("suffix, dtype", [(".fvecs", np.float32), (".bvecs", np.uint8),
                                           (".npy", np.float32), (".npy", np.uint8)])
def test_load_matrix_reads_every_format_as_float32(tmp_path, rng, suffix, dtype):
    x = (rng.random((7, 5)) * 200).astype(dtype)
    path = tmp_path / f"x{suffix}"
    if suffix == ".npy":
        np.save(path, x)
    else:
        _write_vecs(path, x)
    got = report.load_matrix(path)
    assert got.dtype == np.float32 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, x.astype(np.float32))


def test_read_vecs_rejects_malformed_files(tmp_path, rng):
    x = rng.random((3, 4)).astype(np.float32)
    path = tmp_path / "x.fvecs"
    _write_vecs(path, x)
    data = path.read_bytes()
    (tmp_path / "cut.fvecs").write_bytes(data[:-1])
    with pytest.raises(ValueError, match="not a vecs file"):
        report.read_vecs(tmp_path / "cut.fvecs", np.float32)
    # A second row claiming another dimension, same total length.
    bad = bytearray(data)
    bad[20:24] = np.array([9], dtype="<i4").tobytes()
    (tmp_path / "mixed.fvecs").write_bytes(bytes(bad))
    with pytest.raises(ValueError, match="different dimensions"):
        report.read_vecs(tmp_path / "mixed.fvecs", np.float32)


def test_recall_counts_true_neighbours_and_ignores_padding():
    truth = np.array([[0, 1, 2, 3, 4, 5, 6, 7, 8, 9],
                      [10, 11, 12, 13, 14, 15, 16, 17, 18, 19]])
    found = np.array([[0, 9, 8, 7, 6, 5, 4, 3, 2, 1],          # all ten, first right
                      [11, 10, 99, 98, -1, -1, -1, -1, -1, -1]])  # two, first wrong
    r1, r10 = report.recall_at(found, truth)
    assert r1 == 0.5
    assert r10 == pytest.approx((10 + 2) / 20)


def _direct_distances(queries, base, metric):
    """Every query-row distance straight from the metric's definition, in float64."""
    q, b = queries.astype(np.float64), base.astype(np.float64)
    if metric == "l2":
        return ((q[:, None, :] - b[None]) ** 2).sum(-1)
    dots = q @ b.T
    if metric == "ip":
        return 1.0 - dots
    return 1.0 - dots / np.outer(np.linalg.norm(q, axis=1), np.linalg.norm(b, axis=1))


@pytest.mark.parametrize("metric", report.METRICS)
def test_numpy_knn_matches_a_full_sort_across_blocks(rng, metric):
    # Rows of unequal length, so that ip and cosine rank differently.
    base = (rng.standard_normal((257, 6)) * rng.uniform(0.2, 3, (257, 1))).astype(np.float32)
    queries = rng.standard_normal((9, 6)).astype(np.float32)
    base[200] = base[3]  # a tie across blocks goes to the lower id
    ids, dists = report.numpy_knn(base, queries, 5, metric, block=64)
    full = _direct_distances(queries, base, metric)
    want = np.argsort(full, axis=1, kind="stable")[:, :5]
    np.testing.assert_array_equal(ids, want)
    np.testing.assert_allclose(dists, np.take_along_axis(full, want, 1), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(report.pair_distances(queries, base[ids], metric), dists,
                               rtol=1e-9, atol=1e-12)


def test_unit_rows_keeps_dtype_and_zero_rows(rng):
    x = rng.standard_normal((5, 4)).astype(np.float32) * 7
    x[2] = 0
    before = x.copy()
    unit = report.unit_rows(x)
    assert unit.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(unit[[0, 1, 3, 4]], axis=1), 1, rtol=1e-6)
    np.testing.assert_array_equal(unit[2], 0)
    np.testing.assert_array_equal(x, before)


class _FakeFlat:
    """Answers batch_query with the exact neighbours and distances given by `score`."""

    def __init__(self, base, metric, score):
        self.base, self.metric, self.score = base, metric, score

    def batch_query(self, queries, k):
        ids, _ = report.numpy_knn(self.base, queries, k, self.metric)
        q = queries.astype(np.float64)[:, None, :]
        return ids, self.score(q, self.base[ids].astype(np.float64)).astype(np.float32)


def _l2(q, x):
    return ((x - q) ** 2).sum(-1)


def _one_minus_dot(q, x):
    return 1.0 - (x * q).sum(-1)


@pytest.mark.parametrize("metric, score, ok", [
    ("l2", _l2, True),
    ("ip", _one_minus_dot, True),
    ("cosine", lambda q, x: _one_minus_dot(q / np.linalg.norm(q, axis=-1, keepdims=True),
                                           x / np.linalg.norm(x, axis=-1, keepdims=True)), True),
    ("l2", lambda q, x: np.sqrt(_l2(q, x)), False),            # L2 not squared
    ("ip", lambda q, x: (x * q).sum(-1), False),               # similarity, not distance
    ("cosine", _one_minus_dot, False),                         # rows never normalised
    ("cosine", lambda q, x: _l2(q, x) / 2, False),             # L2 of raw rows
])
def test_check_exact_accepts_the_metric_and_stops_on_another(rng, metric, score, ok):
    base = (rng.standard_normal((300, 8)) * rng.uniform(0.5, 2, (300, 1))).astype(np.float32)
    queries = rng.standard_normal((30, 8)).astype(np.float32) * 3
    flat = _FakeFlat(base, metric, score)
    if ok:
        assert report.check_exact(flat, base, queries, metric, 10) == 10
    else:
        with pytest.raises(SystemExit, match="disagrees"):
            report.check_exact(flat, base, queries, metric, 10)


def test_faiss_gets_unit_rows_under_cosine_only(rng):
    base = rng.standard_normal((20, 4)).astype(np.float32) * 5
    train, queries = base[:10], rng.standard_normal((3, 4)).astype(np.float32)
    for metric in report.METRICS:
        bench = report.Bench(None, metric, base, train, queries, 1, None)
        for library in ("faiss", "hnswlib", "lumo"):
            with bench.feeding(library):
                fed = (bench.base, bench.train, bench.queries)
            if library == "faiss" and metric == "cosine":
                for got, raw in zip(fed, (base, train, queries)):
                    np.testing.assert_allclose(got, report.unit_rows(raw))
            else:
                assert all(got is raw for got, raw in zip(fed, (base, train, queries)))
            assert bench.base is base and bench.queries is queries  # restored


@pytest.mark.parametrize("argv, runs", [
    ([], [("mnist", "l2", ""), ("minilm", "cosine", "")]),
    (["--dataset", "all", "--metric", "ip"], [("mnist", "ip", "-ip"), ("minilm", "ip", "-ip")]),
    (["--dataset", "minilm"], [("minilm", "cosine", "")]),
    (["--dataset", "mnist", "--metric", "cosine", "--name", "x"], [("mnist", "cosine", "-cosine")]),
    (["--data", "x.npy"], [(None, "l2", "")]),
    (["--synthetic", "1000,8", "--metric", "cosine"], [(None, "cosine", "-cosine")]),
])
def test_runs_follow_dataset_and_metric(argv, runs):
    got = report.plan_runs(report.parse_args(argv))
    assert [(r["dataset"], r["metric"], r["suffix"]) for r in got] == runs


@pytest.mark.parametrize("argv, changed", [
    (["--scale", "1m"], {}),
    (["--scale", "1m", "--nlist", "2048", "--max-iters=5"], {"nlist": 2048, "max_iters": 5}),
])
def test_scale_preset_gives_way_to_options_given(argv, changed):
    args = report.parse_args(argv)
    want = {**report.SCALES["1m"], **changed}
    assert {key: getattr(args, key) for key in want} == want
    assert [r["dataset"] for r in report.plan_runs(args)] == [None]


@pytest.mark.parametrize("argv", [
    ["--scale", "1m", "--synthetic", "10,2"],
    ["--metric", "dot"],
    ["--dataset", "minilm", "--data", "x.npy"],
    ["--name", "x"],                          # two data sets, one name
    ["--dataset", "mnist", "--queries", "q.npy"],
])
def test_bad_arguments_are_refused(argv):
    with pytest.raises(SystemExit):
        report.parse_args(argv)


@pytest.mark.parametrize("dataset", report.DATASETS)
def test_standard_data_sets_are_in_the_repository(dataset):
    name, _, base, queries = report.load_data(report.parse_args([]), dataset)
    assert name == dataset
    assert base.dtype == queries.dtype == np.float32 and base.shape[1] == queries.shape[1]
    assert len(queries) == 1000
    if report.DATASETS[dataset]["metric"] == "cosine":
        np.testing.assert_allclose(np.linalg.norm(base, axis=1), 1, atol=1e-5)


def test_pareto_front_and_qps_at_recall():
    points = [(0.5, 1000.0), (0.7, 400.0), (0.6, 300.0), (0.9, 100.0), (0.9, 50.0)]
    front = report.pareto(points)
    assert front == [(0.5, 1000.0), (0.7, 400.0), (0.9, 100.0)]
    assert report.qps_at_recall(front, 0.3) == 1000.0        # below the front: fastest point
    assert report.qps_at_recall(front, 0.7) == pytest.approx(400.0)
    assert report.qps_at_recall(front, 0.8) == pytest.approx(200.0)  # halfway in log QPS
    assert report.qps_at_recall(front, 0.95) is None         # never reached


def test_p50_at_recall_takes_the_fastest_setting_that_reaches_it():
    searches = [{"library": "a", "index": "IVF", "recall_at_10": r, "p50_us": p}
                for r, p in [(0.90, 10.0), (0.96, 30.0), (0.99, 25.0), (0.999, 40.0)]]
    assert report.p50_at(searches, "a", "IVF", 0.95) == 25.0
    assert report.p50_at(searches, "a", "IVF", 0.9999) is None
    assert report.ratio(None, 2.0) is None and report.ratio(3.0, 2.0) == 1.5


@pytest.mark.parametrize("n, nlist", [(100, 100), (9000, 379), (100000, 1265)])
def test_default_nlist(n, nlist):
    assert report.default_nlist(n) == nlist


def test_default_settings():
    assert report.default_subspaces(784) == 98
    assert report.default_subspaces(128) == 16
    assert report.default_subspaces(100) == 10   # no divisor at 12.5: nearest is 10
    assert report.nprobe_sweep(380) == [1, 2, 4, 8, 16, 32, 64, 128, 256, 380]
    assert report.nprobe_sweep(128) == [1, 2, 4, 8, 16, 32, 64, 128]
