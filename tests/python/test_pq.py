import itertools

import numpy as np
import pytest

import lumo


@pytest.fixture
def trained(rng):
    """A small trained codebook (D 6, M 3, K 5) and its training rows."""
    data = rng.standard_normal((300, 6)).astype(np.float32)
    pq = lumo.PQCodebook(6, 3, 5)
    pq.train(data, max_iters=5, seed=11)
    return pq, data


def adc_sum(table, code, k):
    total = np.float32(0)
    for m, c in enumerate(code):
        total = np.float32(total + table[m * k + int(c)])
    return float(total)


def test_surface():
    names = [n for n in vars(lumo.PQCodebook) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "train", "encode", "compute_adc_table", "distance_adc",
                     "distance_sdc", "dim", "num_subspaces", "centroids_per_subspace",
                     "to_bytes", "from_bytes"]
    docs = {
        "__init__": "Construct a PQ codebook; dim must be divisible by num_subspaces",
        "train": "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table",
        "encode": "Encode a (dim,) vector into num_subspaces uint8 codes",
        "compute_adc_table": "Distances from each query slice to every centroid; reuse across many codes",
        "distance_adc": "Approximate squared L2 between the table's query and a code",
        "distance_sdc": "Approximate squared L2 between two codes via the precomputed SDC table",
    }
    for name, doc in docs.items():
        assert getattr(lumo.PQCodebook, name).__doc__.endswith(doc), name
    assert "max_iters: int = 25" in lumo.PQCodebook.train.__doc__
    assert "seed: int | None = None" in lumo.PQCodebook.train.__doc__

    pq = lumo.PQCodebook(8, 2)
    assert (pq.dim(), pq.num_subspaces(), pq.centroids_per_subspace()) == (8, 2, 256)
    pq = lumo.PQCodebook(dim=8, num_subspaces=4, centroids_per_subspace=1)
    assert pq.centroids_per_subspace() == 1


@pytest.mark.parametrize("args, message", [
    ((0, 1), "dim and num_subspaces must be >= 1"),
    ((8, 0), "dim and num_subspaces must be >= 1"),
    ((8, 3), "dim must be divisible by num_subspaces"),
    ((8, 2, 257), "centroids_per_subspace must be in [1, 256]"),
    ((8, 2, 0), "centroids_per_subspace must be in [1, 256]"),
])
def test_constructor_errors(args, message):
    with pytest.raises(ValueError) as e:
        lumo.PQCodebook(*args)
    assert str(e.value) == message


def test_train_checks(rng):
    data = rng.standard_normal((100, 8)).astype(np.float32)
    with pytest.raises(ValueError, match="^training set must have at least centroids_per_subspace_ vectors$"):
        lumo.PQCodebook(8, 2).train(data)
    with pytest.raises(ValueError, match="^training vector dimension does not match codebook dimension$"):
        lumo.PQCodebook(4, 2, 16).train(data)
    lumo.PQCodebook(8, 2, 16).train(data, max_iters=3)
    # The seed is an unsigned 32-bit value or None.
    pq = lumo.PQCodebook(8, 2, 16)
    pq.train(data, seed=2**32 - 1)
    for bad in (-1, 2**32):
        with pytest.raises(TypeError):
            pq.train(data, seed=bad)


def test_untrained_codebook(rng):
    pq = lumo.PQCodebook(6, 3, 4)
    x = rng.standard_normal(6).astype(np.float32)
    assert pq.encode(x).tolist() == [0, 0, 0]
    # All centroids are zero: every entry is the squared norm of its query slice.
    table = pq.compute_adc_table(x)
    expected = np.repeat((x.reshape(3, 2).astype(np.float64) ** 2).sum(1), 4)
    np.testing.assert_allclose(table, expected, rtol=1e-6)
    with pytest.raises(RuntimeError, match="^codebook has not been trained$"):
        pq.distance_sdc(np.zeros(3, np.uint8), np.zeros(3, np.uint8))


def test_encode_and_table_shapes(trained):
    pq, data = trained
    code = pq.encode(data[0])
    assert code.dtype == np.uint8 and code.shape == (3,)
    table = pq.compute_adc_table(data[0])
    assert table.dtype == np.float32 and table.shape == (15,)
    # float64 input is converted like its float32 copy; a (1, D) array is the wrong rank.
    assert pq.encode(data[0].astype(np.float64)).tolist() == code.tolist()
    with pytest.raises(TypeError):
        pq.encode(data[:1])
    with pytest.raises(ValueError, match="^vector dimension does not match codebook dimension$"):
        pq.encode(data[0, :5])
    with pytest.raises(ValueError, match="^query dimension does not match codebook dimension$"):
        pq.compute_adc_table(np.zeros(7, np.float32))


def test_adc_encode_is_the_best_code(trained):
    pq, data = trained
    codes = [np.array(c, np.uint8) for c in itertools.product(range(5), repeat=3)]
    for x in data[:40]:
        table = pq.compute_adc_table(x)
        code = pq.encode(x)
        assert code.tolist() == table.reshape(3, 5).argmin(axis=1).tolist()
        best = pq.distance_adc(table, code)
        assert best == adc_sum(table, code, 5)
        assert best == min(pq.distance_adc(table, c) for c in codes)


def test_adc_table_matches_numpy(rng):
    # With as many rows as centroids the centroids are the rows themselves,
    # and encoding a row finds its own centroid in every slice.
    rows = rng.standard_normal((5, 6)).astype(np.float32)
    pq = lumo.PQCodebook(6, 3, 5)
    pq.train(rows, max_iters=2, seed=3)
    q = rng.standard_normal(6).astype(np.float32)
    table = pq.compute_adc_table(q)
    for row in rows:
        code = pq.encode(row)
        diff = (q.astype(np.float64) - row).reshape(3, 2)
        expected = (diff ** 2).sum(axis=1)
        np.testing.assert_allclose([table[m * 5 + code[m]] for m in range(3)], expected, rtol=1e-5)


def test_distance_adc_checks(trained):
    pq, data = trained
    table = pq.compute_adc_table(data[0])
    code = pq.encode(data[0])
    with pytest.raises(ValueError, match="^table must come from compute_adc_table$"):
        pq.distance_adc(table[:-1], code[:-1])  # the table is checked first
    with pytest.raises(ValueError, match="^code length must equal num_subspaces$"):
        pq.distance_adc(table, code[:-1])
    with pytest.raises(ValueError, match="^code value must be below centroids_per_subspace$"):
        pq.distance_adc(table, np.array([0, 5, 0], np.uint8))
    # Any float32 array of M * K elements is accepted as a table.
    ones = np.ones(15, np.float32)
    assert pq.distance_adc(ones, code) == 3.0


def test_distance_sdc(trained):
    pq, data = trained
    codes = np.array([pq.encode(x) for x in data[:30]])
    for a in codes:
        assert pq.distance_sdc(a, a) == 0.0
        for b in codes[:10]:
            assert pq.distance_sdc(a, b) == pq.distance_sdc(b, a)
    good = codes[0]
    for q, c in [(good[:2], good), (good, good[:2])]:
        with pytest.raises(ValueError, match="^code length must equal num_subspaces$"):
            pq.distance_sdc(q, c)
    bad = np.array([4, 4, 5], np.uint8)
    for q, c in [(bad, good), (good, bad)]:
        with pytest.raises(ValueError, match="^code value must be below centroids_per_subspace$"):
            pq.distance_sdc(q, c)


def test_full_byte_range_accepts_every_code(rng):
    data = rng.standard_normal((600, 4)).astype(np.float32)
    pq = lumo.PQCodebook(4, 2, 256)
    pq.train(data, max_iters=3, seed=1)
    top = np.full(2, 255, np.uint8)
    table = pq.compute_adc_table(data[0])
    assert pq.distance_adc(table, top) == adc_sum(table, top, 256)
    assert pq.distance_sdc(top, top) == 0.0


def test_training_repeats_across_runs_and_thread_settings(mnist):
    database, queries = mnist
    codes = []
    for threads in (1, 2, 1):
        lumo.set_num_threads(threads)
        pq = lumo.PQCodebook(784, 16, 64)
        pq.train(database[:3000], max_iters=4, seed=5)
        codes.append(np.array([pq.encode(q) for q in queries[:200]]))
    np.testing.assert_array_equal(codes[0], codes[1])
    np.testing.assert_array_equal(codes[0], codes[2])
