"""The pure helpers of benchmarks/report.py: file readers, recall, exact k-NN, Pareto fronts."""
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


def test_numpy_knn_matches_a_full_sort_across_blocks(rng):
    base = rng.standard_normal((257, 6)).astype(np.float32)
    queries = rng.standard_normal((9, 6)).astype(np.float32)
    ids, dists = report.numpy_knn(base, queries, 5, block=64)
    full = ((queries[:, None, :].astype(np.float64) - base[None]) ** 2).sum(-1)
    want = np.argsort(full, axis=1, kind="stable")[:, :5]
    np.testing.assert_array_equal(ids, want)
    np.testing.assert_allclose(dists, np.take_along_axis(full, want, 1), rtol=1e-9)


def test_pareto_front_and_qps_at_recall():
    points = [(0.5, 1000.0), (0.7, 400.0), (0.6, 300.0), (0.9, 100.0), (0.9, 50.0)]
    front = report.pareto(points)
    assert front == [(0.5, 1000.0), (0.7, 400.0), (0.9, 100.0)]
    assert report.qps_at_recall(front, 0.3) == 1000.0        # below the front: fastest point
    assert report.qps_at_recall(front, 0.7) == pytest.approx(400.0)
    assert report.qps_at_recall(front, 0.8) == pytest.approx(200.0)  # halfway in log QPS
    assert report.qps_at_recall(front, 0.95) is None         # never reached


@pytest.mark.parametrize("n, nlist", [(100, 100), (9000, 379), (100000, 1265)])
def test_default_nlist(n, nlist):
    assert report.default_nlist(n) == nlist


def test_default_settings():
    assert report.default_subspaces(784) == 98
    assert report.default_subspaces(128) == 16
    assert report.default_subspaces(100) == 10   # no divisor at 12.5: nearest is 10
    assert report.nprobe_sweep(380) == [1, 2, 4, 8, 16, 32, 64, 128, 256, 380]
    assert report.nprobe_sweep(128) == [1, 2, 4, 8, 16, 32, 64, 128]
