import os
import pathlib

import numpy as np
import pytest

import lumo


def test_frame():
    assert lumo.__version__ == "0.1.0a4"
    assert lumo.__doc__.startswith("lumo: ")
    assert lumo.__doc__.endswith("(Flat, IVF, PQ, re-ranking)")
    assert lumo.l2_distance.__doc__.endswith("Squared L2 distance between rows of two (M, D) float32 arrays.")
    assert lumo.cosine_distance.__doc__.endswith("Cosine distance between rows of two (M, D) float32 arrays.")
    assert lumo.set_num_threads.__doc__.endswith(
        "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). "
        "Does not limit BLAS's own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS).")
    assert lumo.num_threads.__doc__.endswith(
        "Thread count parallel work will use (resolves the 0 default to the core count).")


def test_l2_distance_is_squared():
    a = np.array([[0, 0], [1, 2]], dtype=np.float32)
    b = np.array([[3, 4], [1, 2]], dtype=np.float32)
    out = lumo.l2_distance(a, b)
    assert out.dtype == np.float32 and out.shape == (2,)
    assert out.tolist() == [25.0, 0.0]


@pytest.mark.parametrize("fn", [lumo.l2_distance, lumo.cosine_distance])
def test_distances_match_numpy(fn, rng):
    a = rng.standard_normal((50, 37)).astype(np.float32)
    b = rng.standard_normal((50, 37)).astype(np.float32)
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    if fn is lumo.l2_distance:
        expected = ((a64 - b64) ** 2).sum(axis=1)
    else:
        expected = 1 - (a64 * b64).sum(1) / (np.linalg.norm(a64, axis=1) * np.linalg.norm(b64, axis=1))
    np.testing.assert_allclose(fn(a, b), expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("fn", [lumo.l2_distance, lumo.cosine_distance])
def test_conversions_and_read_only_inputs(fn, rng):
    a = rng.standard_normal((6, 19))
    b = rng.standard_normal((6, 19))
    expected = fn(a.astype(np.float32), b.astype(np.float32))
    # float64 and Fortran order go through a temporary float32 C-ordered copy.
    np.testing.assert_array_equal(fn(np.asfortranarray(a), b), expected)
    ro_a, ro_b = a.astype(np.float32), b.astype(np.float32)
    ro_a.setflags(write=False)
    ro_b.setflags(write=False)
    np.testing.assert_array_equal(fn(ro_a, ro_b), expected)


@pytest.mark.parametrize("fn", [lumo.l2_distance, lumo.cosine_distance])
@pytest.mark.parametrize("shapes", [((3, 4), (3, 5)), ((4, 3), (3, 3))])
def test_shape_mismatch(fn, shapes):
    a = np.zeros(shapes[0], dtype=np.float32)
    b = np.zeros(shapes[1], dtype=np.float32)
    with pytest.raises(ValueError, match="^a and b must have the same shape$"):
        fn(a, b)


@pytest.mark.parametrize("fn", [lumo.l2_distance, lumo.cosine_distance])
def test_wrong_rank_or_type_is_type_error(fn):
    with pytest.raises(TypeError):
        fn(np.zeros(4, dtype=np.float32), np.zeros(4, dtype=np.float32))
    with pytest.raises(TypeError):
        fn("not an array", np.zeros((1, 1), dtype=np.float32))


def test_empty_and_zero_width():
    empty = np.zeros((0, 4), dtype=np.float32)
    out = lumo.l2_distance(empty, empty)
    assert out.shape == (0,) and out.dtype == np.float32
    narrow = np.zeros((3, 0), dtype=np.float32)
    assert lumo.l2_distance(narrow, narrow).tolist() == [0.0, 0.0, 0.0]
    assert lumo.cosine_distance(narrow, narrow).tolist() == [1.0, 1.0, 1.0]


def test_self_and_zero_rows(rng):
    a = rng.standard_normal((5, 8)).astype(np.float32)
    assert not lumo.l2_distance(a, a).any()
    np.testing.assert_allclose(lumo.cosine_distance(a, a), 0.0, atol=1e-6)
    zero = np.zeros_like(a)
    assert lumo.cosine_distance(zero, a).tolist() == [1.0] * 5


def test_result_owns_its_memory(rng):
    a = rng.standard_normal((4, 8)).astype(np.float32)
    out = lumo.l2_distance(a, a + 1)
    view = out[1:]
    del out
    assert view.tolist() == pytest.approx([8.0] * 3)


def test_thread_setting():
    lumo.set_num_threads(3)
    assert lumo.num_threads() == 3
    lumo.set_num_threads(0)
    assert lumo.num_threads() == max(1, os.cpu_count() or 1)
    with pytest.raises(TypeError):
        lumo.set_num_threads(-1)


def test_the_distribution_is_lumo_search():
    """The module lumo comes from the distribution lumo-search (the name lumo
    on PyPI is another project's)."""
    import importlib.metadata as metadata

    files = metadata.distribution("lumo-search").files or []
    assert any(pathlib.Path(lumo.__file__).name == f.name for f in files)
    assert metadata.version("lumo-search") == lumo.__version__
