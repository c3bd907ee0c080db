"""Hostile-input sweep: random shapes, dtypes, memory layouts, read-only and
non-contiguous arrays, NaN and infinity, empty arrays, huge k, negative and
oversized integers, thrown at every public function and method. Each call must
either succeed with a result that checks out against an oracle, or raise
exactly the documented exception type (and message, where one is fixed).

Sizes are chosen so that nothing legitimately needs more memory than a test
should use: the huge values are the ones refused before any allocation.
The run is derandomised (same examples every time) and bounded for CI; set
LUMO_HYPOTHESIS_PROFILE=deep for a longer local search.
"""
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import lumo

settings.register_profile(
    "ci",
    max_examples=150,
    deadline=None,
    derandomize=True,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "deep",
    parent=settings.get_profile("ci"),
    max_examples=2000,
    derandomize=False,
)
PROFILE = settings.get_profile(os.environ.get("LUMO_HYPOTHESIS_PROFILE", "ci"))

U64_MAX = 2**64 - 1

# ------------------------------------------------------------------ values

SPECIALS = [0.0, -0.0, 1e-45, 1e-38, 1e30, -1e30, 3.4e38, np.inf, -np.inf, np.nan]
CONVERTIBLE = [np.float32, np.float64, np.float16, np.int8, np.int32, np.int64,
               np.uint8, np.uint64, np.bool_]
UNCONVERTIBLE = [np.complex64, np.longdouble, object, "U3"]
LAYOUTS = ["C", "F", "strided", "reversed", "readonly", "broadcast", "offset", "unaligned"]


@st.composite
def arrays(draw, rank=None, shape=None, special=True):
    """A hostile array: any rank (or the given one), small extents including
    zero, any dtype, any memory layout. Values are moderate floats, or small
    integers full of exact ties, with NaN, infinities, denormals and huge
    magnitudes mixed in at a drawn density. The values come from a seeded
    NumPy generator, so large arrays cost one draw."""
    if shape is None:
        if rank is None:
            rank = draw(st.sampled_from([0, 1, 1, 2, 2, 2, 3]))
        shape = tuple(draw(st.integers(0, 5)) for _ in range(rank))
    n = int(np.prod(shape)) if shape else 1
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = rng.uniform(-100, 100, n)
    if draw(st.booleans()):
        values = np.round(values / 30)  # -3 .. 3: exact ties everywhere
    density = draw(st.sampled_from([0.0, 0.0, 0.05, 0.5])) if special else 0.0
    hit = rng.random(n) < density
    values[hit] = rng.choice(SPECIALS, int(hit.sum()))
    base = values.reshape(shape)
    dtype = draw(st.sampled_from(CONVERTIBLE * 3 + UNCONVERTIBLE))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype == "U3":
            typed = base.astype(str).astype("U3")
        else:
            typed = base.astype(dtype)
    layout = draw(st.sampled_from(LAYOUTS))
    if layout == "F":
        return np.asfortranarray(typed)
    if layout == "strided" and typed.ndim >= 1:
        wide = np.repeat(typed, 2, axis=-1)
        return wide[..., ::2]
    if layout == "reversed" and typed.ndim >= 1:
        return typed[::-1].copy()[::-1]
    if layout == "readonly":
        typed.flags.writeable = False
        return typed
    if layout == "broadcast" and typed.ndim >= 1 and typed.shape[0] > 0:
        return np.broadcast_to(typed[:1], typed.shape)
    if layout == "offset" and typed.ndim >= 1:
        padded = np.concatenate([typed[:1], typed], axis=0) if typed.shape[0] else typed
        return padded[1:] if typed.shape[0] else padded
    if layout == "unaligned" and typed.dtype.kind in "biuf" and typed.dtype.itemsize > 1:
        # One byte past an aligned address, as np.frombuffer with an offset
        # or an array out of a message buffer can be.
        moved = np.zeros(typed.nbytes + 1, np.uint8)[1:].view(typed.dtype).reshape(typed.shape)
        moved[...] = typed
        assert not moved.flags.aligned or typed.size == 0
        return moved
    return typed


def mostly(valid, hostile):
    """About four draws in five from valid, so that deeper states stay
    reachable; the simplest choice is a valid one."""
    return st.integers(0, 4).flatmap(lambda i: valid if i < 4 else hostile)


def not_an_array():
    return st.sampled_from([None, 3, "abc", [[1.0, 2.0]], [1.0, 2.0], (1.0,), b"\x00"])


def sizes(small):
    """A size_t parameter: usually a small valid value, sometimes negative,
    beyond 64 bits, a float or a string (TypeError), or a huge valid value."""
    return st.one_of(
        small, small, small,
        st.sampled_from([-1, -(2**63), 2**64, 2**100, 1.5, "3", None]),
    )


def is_size(v):
    return isinstance(v, (int, np.integer)) and not isinstance(v, bool) and 0 <= v <= U64_MAX \
        or isinstance(v, bool)


def converts(x, rank):
    """What a float32 array parameter of the given rank receives, or None
    when the binding layer must refuse the argument with TypeError."""
    if not isinstance(x, np.ndarray) or x.ndim != rank:
        return None
    if x.dtype.kind not in "biuf" or x.dtype == np.longdouble:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.ascontiguousarray(x).astype(np.float32)


def converts_u8(x):
    """The same for a uint8 code: bytes-like objects are one-dimensional
    uint8 buffers and pass as they are."""
    if isinstance(x, (bytes, bytearray, memoryview)):
        return np.frombuffer(bytes(x), np.uint8)
    if not isinstance(x, np.ndarray) or x.ndim != 1:
        return None
    if x.dtype.kind not in "biuf" or x.dtype == np.longdouble:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.ascontiguousarray(x).astype(np.uint8)


def outcome(fn, *args, **kwargs):
    try:
        # Implicit conversion of NaN to an integer code warns; that is fine.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return fn(*args, **kwargs), None
    except Exception as e:  # the sweep compares types, so every kind is caught
        return None, e


def expect_error(err, kind, message=None):
    assert err is not None, f"expected {kind.__name__}, call succeeded"
    assert type(err) is kind, f"expected {kind.__name__}, got {type(err).__name__}: {err}"
    if message is not None:
        assert str(err) == message


def expect_ok(err):
    assert err is None, f"unexpected {type(err).__name__}: {err}"


def order_key(distance, ident):
    """The order every result is in: ascending distance, NaN after every
    number, ties by ascending id."""
    return (np.isnan(distance), 0.0 if np.isnan(distance) else distance, ident)


def check_sorted(ids, dists):
    keys = [order_key(float(d), int(i)) for i, d in zip(ids, dists)]
    assert keys == sorted(keys)


def f32_sum(values):
    """Sequential float32 sum from 0, as the ADC distance is taken."""
    total = np.float32(0)
    with np.errstate(over="ignore", invalid="ignore"):
        for v in values:
            total = np.float32(total + np.float32(v))
    return total


def same_bits(a, b):
    """Bit-identical float32 values, every NaN counting as the same NaN."""
    a, b = np.atleast_1d(np.asarray(a, np.float32)), np.atleast_1d(np.asarray(b, np.float32))
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    keep = ~np.isnan(a)
    return np.array_equal(a[keep].view(np.uint32), b[keep].view(np.uint32))


def check_batch_rows(index, queries, k, ids, dists):
    """Each row of a batch query equals the single query of that row, padded."""
    assert ids.shape == dists.shape == (queries.shape[0], k)
    assert ids.dtype == np.int64 and dists.dtype == np.float32
    for r in range(queries.shape[0]):
        one_ids, one_d = index.query(queries[r], k)
        n = one_ids.shape[0]
        assert np.array_equal(ids[r, :n], one_ids)
        assert same_bits(dists[r, :n], one_d)
        assert np.all(ids[r, n:] == -1) and np.all(np.isposinf(dists[r, n:]))


# ------------------------------------------------------------- module level

@PROFILE
@given(a=st.one_of(arrays(), not_an_array()), b=st.one_of(arrays(), not_an_array()))
def test_distance_functions(a, b):
    fa, fb = converts(a, 2), converts(b, 2)
    for fn in (lumo.l2_distance, lumo.cosine_distance):
        result, err = outcome(fn, a, b)
        if fa is None or fb is None:
            expect_error(err, TypeError)
            continue
        if fa.shape != fb.shape:
            expect_error(err, ValueError, "a and b must have the same shape")
            continue
        expect_ok(err)
        assert result.dtype == np.float32 and result.shape == (fa.shape[0],)
        if fn is lumo.l2_distance:
            with np.errstate(all="ignore"):
                terms = (fa - fb) * (fa - fb)  # float32, as the kernel forms them
                want = terms.astype(np.float64).sum(axis=1)
            assert np.array_equal(np.isnan(result), np.isnan(want))
            # A sum of finite terms near the float32 limit may or may not
            # overflow, depending on the order of the additions.
            edge = np.isfinite(want) & (want > 1e38)
            assert np.array_equal(np.isposinf(result[~edge]), np.isinf(want[~edge]))
            finite = np.isfinite(want) & ~edge
            np.testing.assert_allclose(result[finite], want[finite], rtol=1e-5, atol=1e-30)
        else:
            with np.errstate(all="ignore"):
                moderate = np.all(np.abs(fa) < 1e4, axis=1) & np.all(np.abs(fb) < 1e4, axis=1)
                na = np.linalg.norm(fa.astype(np.float64), axis=1)
                nb = np.linalg.norm(fb.astype(np.float64), axis=1)
                ok = moderate & (na > 1e-3) & (nb > 1e-3)
                want = 1 - (fa.astype(np.float64) * fb).sum(axis=1) / np.where(ok, na * nb, 1)
            np.testing.assert_allclose(result[ok], want[ok], rtol=1e-4, atol=1e-4)
            # A zero row is unrelated to any row whose norm is a number.
            zero_rows = np.all(fa == 0, axis=1) & np.all(np.abs(fb) < 1e18, axis=1)
            assert np.all(result[zero_rows] == 1.0)


@PROFILE
@given(n=sizes(st.integers(0, 12)))
def test_thread_setting(n):
    _, err = outcome(lumo.set_num_threads, n)
    if not is_size(n):
        expect_error(err, TypeError)
        return
    expect_ok(err)
    assert lumo.num_threads() == (int(n) if n else os.cpu_count() or lumo.num_threads())


# ---------------------------------------------------------------- indexes

def k_values():
    return mostly(st.integers(0, 12), st.sampled_from([-1, 2**64, 1.0, None, 2**31, 2**62, U64_MAX]))


def batch_k_values():
    # Q * k slots are allocated and filled: only huge k values that are
    # refused outright are thrown at batch_query.
    return mostly(st.integers(0, 12), st.sampled_from([-1, 2**64, 2**60, 2**62, U64_MAX]))


def batch_outcome(rows, k, untrained):
    """None if a batch query of this many rows and this k must succeed, else
    the exception type it must raise: rows * k beyond 64 bits is refused
    first, then the queries run (an untrained IVF index refuses them), and
    no array of 2**60 or more 8-byte slots can exist, even with no rows."""
    if k and rows > U64_MAX // k:
        return ValueError
    if untrained and rows:
        return RuntimeError
    return ValueError if k >= 2**60 else None


def exercise_queries(data, index, stored, dim, exact, untrained=False):
    """Hostile queries on any index. stored: the float32 rows the index holds
    (ids are row numbers); exact: the index reports exact L2 distances of a
    subset of the rows (every row, for a flat index when exact == 'all');
    untrained: queries must fail as on an untrained IVF index."""
    for _ in range(data.draw(st.integers(1, 3))):
        shape_len = data.draw(mostly(st.just(dim), st.sampled_from([dim + 1, max(dim - 1, 0), 0])))
        q = data.draw(mostly(arrays(rank=1, shape=(shape_len,)), arrays() | not_an_array()))
        k = data.draw(k_values())
        fq = converts(q, 1)
        result, err = outcome(index.query, q, k)
        if fq is None or not is_size(k):
            expect_error(err, TypeError)
            continue
        if fq.shape[0] != dim:
            expect_error(err, ValueError, "query dimension does not match index dimension")
            continue
        if untrained:
            expect_error(err, RuntimeError, "train() has not be run yet")
            continue
        if isinstance(index, lumo.IVFIndex) and k > (2**63 - 1) // 16 // 2:
            expect_error(err, ValueError, "IVFIndex query k is too large")
            continue
        expect_ok(err)
        event("query answered with hits" if result[0].shape[0] else "query answered empty")
        ids, dists = result
        assert ids.dtype == np.int64 and dists.dtype == np.float32
        assert ids.shape == dists.shape and ids.shape[0] <= min(k, len(stored))
        assert np.all((ids >= 0) & (ids < len(stored)))
        assert len(set(ids.tolist())) == ids.shape[0]
        check_sorted(ids, dists)
        if exact and len(stored):
            reference = lumo.l2_distance(stored, np.broadcast_to(fq, stored.shape))
            assert same_bits(dists, reference[ids])
            if exact == "all":
                order = sorted(range(len(stored)), key=lambda i: order_key(float(reference[i]), i))
                assert ids.tolist() == order[: min(k, len(stored))]
        if isinstance(index, lumo.IVFIndex):
            assert not np.any(np.isnan(dists))

    rows = data.draw(st.integers(0, 4))
    cols = data.draw(mostly(st.just(dim), st.just(dim + 1)))
    qs = data.draw(mostly(arrays(rank=2, shape=(rows, cols)), arrays()))
    k = data.draw(batch_k_values())
    fq = converts(qs, 2)
    result, err = outcome(index.batch_query, qs, k)
    if fq is None or not is_size(k):
        expect_error(err, TypeError)
        return
    if fq.shape[1] != dim:
        expect_error(err, ValueError, "query dimension does not match index dimension")
        return
    refused = batch_outcome(fq.shape[0], k, untrained)
    if refused is not None:
        expect_error(err, refused)
        return
    expect_ok(err)
    check_batch_rows(index, fq, k, *result)


def exercise_add(data, index, stored, dim, state_error=None):
    """Hostile adds; returns the rows the index holds afterwards."""
    for _ in range(data.draw(st.integers(0, 3))):
        rows = data.draw(st.integers(0, 8))
        cols = data.draw(mostly(st.just(dim), st.sampled_from([dim + 1, max(dim - 1, 0)])))
        x = data.draw(mostly(arrays(rank=2, shape=(rows, cols)), arrays() | not_an_array()))
        fx = converts(x, 2)
        before = index.size()
        _, err = outcome(index.add, x)
        if fx is None:
            expect_error(err, TypeError)
        elif fx.shape[1] != dim:
            expect_error(err, ValueError, "vector dimension does not match index dimension")
        elif state_error is not None:
            expect_error(err, RuntimeError, state_error)
        else:
            expect_ok(err)
            stored = np.concatenate([stored, fx]) if len(stored) else fx.reshape(-1, dim)
        if err is not None:
            assert index.size() == before
        assert index.size() == len(stored)
    return stored


@PROFILE
@given(st.data())
def test_flat_index(data):
    dim = data.draw(mostly(st.integers(1, 5), sizes(st.just(0)) | st.sampled_from([2**51, 2**63, U64_MAX])))
    index, err = outcome(lumo.FlatIndex, dim)
    if not is_size(dim):
        expect_error(err, TypeError)
        return
    if dim == 0:
        expect_error(err, ValueError, "dim must be >= 1")
        return
    if dim >= 2**51:
        expect_error(err, ValueError)  # 1024 rows of that many floats cannot exist
        return
    expect_ok(err)
    assert index.size() == 0 and index.dim() == dim
    stored = exercise_add(data, index, np.zeros((0, dim), np.float32), dim)
    event("flat: holds vectors" if len(stored) else "flat: empty")
    exercise_queries(data, index, stored, dim, exact="all")


@st.composite
def training_rows(draw, n_min, dim):
    rows = draw(st.integers(n_min, n_min + 20))
    special = draw(st.booleans())
    return draw(arrays(rank=2, shape=(rows, dim), special=special))


@PROFILE
@given(st.data())
def test_ivf_index(data):
    dim = data.draw(mostly(st.integers(1, 4), st.sampled_from([0, -1, 2**64, 1.5, 2**62, U64_MAX])))
    nlist = data.draw(mostly(st.just(100), st.sampled_from([99, 65536, 0, -1, 2**64])))
    nprobe = data.draw(mostly(st.sampled_from([1, 3, 10, 100, 1000]), st.sampled_from([0, -5, 2**64])))
    index, err = outcome(lumo.IVFIndex, dim, nlist, nprobe)
    if not (is_size(dim) and is_size(nlist) and is_size(nprobe)):
        expect_error(err, TypeError)
        return
    if not 100 <= nlist <= 65535:
        expect_error(err, ValueError, "nlist must be in [100, 65535]")
        return
    if dim == 0:
        expect_error(err, ValueError, "dim must be >= 1")
        return
    if nprobe == 0:
        expect_error(err, ValueError, "nprobe must be >= 1")
        return
    if dim >= 2**59:
        expect_error(err, ValueError)  # dim x nlist centroids cannot exist
        return
    expect_ok(err)
    assert index.nprobe == nprobe and index.dim() == dim

    pq = None
    if data.draw(st.booleans()):
        m = data.draw(mostly(st.sampled_from([1, dim]), st.sampled_from([2, 0, dim + 1, -1])))
        kc = data.draw(mostly(st.sampled_from([1, 4, 16]), st.sampled_from([0, 257, 2**64])))
        _, err = outcome(index.enable_pq, m, kc)
        if not (is_size(m) and is_size(kc)):
            expect_error(err, TypeError)
        elif m == 0:
            expect_error(err, ValueError, "dim and num_subspaces must be >= 1")
        elif dim % m:
            expect_error(err, ValueError, "dim must be divisible by num_subspaces")
        elif not 1 <= kc <= 256:
            expect_error(err, ValueError, "centroids_per_subspace must be in [1, 256]")
        else:
            expect_ok(err)
            pq = (m, kc)

    # Untrained: queries and adds refuse, settings work.
    exercise_add(data, index, np.zeros((0, dim), np.float32), dim,
                 state_error="train() has not be run yet")
    exercise_queries(data, index, np.zeros((0, dim), np.float32), dim, exact=False, untrained=True)
    exercise_settings(data, index)

    train = data.draw(mostly(training_rows(100, dim), st.one_of(training_rows(0, dim), arrays())))
    max_iters = data.draw(mostly(st.sampled_from([0, 1, 2]), st.just(-1)))
    seed = data.draw(mostly(st.sampled_from([None, 0, 7, 2**32 - 1]), st.sampled_from([2**32, -1])))
    ft = converts(train, 2)
    _, err = outcome(index.train, train, max_iters=max_iters, seed=seed)
    if ft is None or max_iters < 0 or (seed is not None and not 0 <= seed < 2**32):
        expect_error(err, TypeError)
        return
    if ft.shape[1] != dim:
        expect_error(err, ValueError, "training vector dimension does not match index dimension")
        return
    if ft.shape[0] < 100:
        expect_error(err, ValueError, "training set must have at least nlist vectors")
        return
    if not np.isfinite(ft).all():
        expect_error(err, ValueError, "training data must be finite")
        return
    expect_ok(err)
    event("ivf: trained with PQ" if pq else "ivf: trained raw")
    _, err = outcome(index.train, ft)
    expect_error(err, RuntimeError, "train() has already been called")

    stored = exercise_add(data, index, np.zeros((0, dim), np.float32), dim)
    if pq is None:
        # Raw lists: every reported distance is the exact one; probing every
        # list must give the exact search, ties at the k-th place aside.
        exercise_queries(data, index, stored, dim, exact=True)
    else:
        _, err = outcome(index.enable_pq, 1, 1)
        expect_error(err, RuntimeError, "enable_pq must be called before train()/add()")
        exercise_queries(data, index, stored, dim, exact=False)
    exercise_settings(data, index)
    exercise_queries(data, index, stored, dim, exact=pq is None)


def exercise_settings(data, index):
    value = data.draw(st.sampled_from([1, 50, 100, 101, 0, -1, 2**64, 1.0]))
    before = index.nprobe
    _, err = outcome(setattr, index, "nprobe", value)
    if not is_size(value):
        expect_error(err, TypeError)
    elif not 1 <= value <= 100:
        expect_error(err, ValueError, "nprobe must be in [1, nlist]")
        assert index.nprobe == before
    else:
        expect_ok(err)
        assert index.nprobe == value
    mode = data.draw(st.sampled_from([lumo.PQDistance.ADC, lumo.PQDistance.SDC, 0, 1, 2, -1, "SDC", None]))
    _, err = outcome(setattr, index, "pq_distance", mode)
    if mode in (0, 1) or isinstance(mode, lumo.PQDistance):
        expect_ok(err)
        assert index.pq_distance == lumo.PQDistance(mode if isinstance(mode, int) else mode.value)
    else:
        expect_error(err, TypeError)


@PROFILE
@given(st.data())
def test_refine_index(data):
    kind = data.draw(mostly(st.sampled_from(["flat", "ivf", "ivf_pq"]),
                            st.sampled_from(["untrained", "full", "refine", "none", "codebook"])))
    dim = data.draw(st.integers(1, 4))
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    base = {
        "flat": lambda: lumo.FlatIndex(dim),
        "full": lambda: lumo.FlatIndex(dim),
        "ivf": lambda: lumo.IVFIndex(dim, 100, 5),
        "ivf_pq": lambda: lumo.IVFIndex(dim, 100, 5),
        "untrained": lambda: lumo.IVFIndex(dim, 100, 5),
        "refine": lambda: lumo.RefineIndex(lumo.FlatIndex(dim)),
        "none": lambda: None,
        "codebook": lambda: lumo.PQCodebook(dim, 1, 4),
    }[kind]()
    if kind == "ivf_pq":
        base.enable_pq(1, 4)
    if kind in ("ivf", "ivf_pq"):
        base.train(rng.standard_normal((120, dim)).astype(np.float32), max_iters=2, seed=1)
    if kind == "full":
        base.add(np.ones((2, dim), np.float32))
    k_factor = data.draw(mostly(st.integers(1, 5), sizes(st.just(0))))
    wrapper, err = outcome(lumo.RefineIndex, base, k_factor)
    if kind in ("none", "codebook") or not is_size(k_factor):
        expect_error(err, TypeError)
        return
    if kind == "refine":
        expect_error(err, ValueError, "RefineIndex base must be Flat or IVF")
        return
    if kind == "full":
        expect_error(err, ValueError, "base index must be empty")
        return
    if k_factor == 0:
        expect_error(err, ValueError, "k_factor must be >= 1")
        return
    expect_ok(err)
    assert wrapper.base is base and wrapper.k_factor == k_factor

    value = data.draw(sizes(st.integers(0, 4)))
    _, err = outcome(setattr, wrapper, "k_factor", value)
    if not is_size(value):
        expect_error(err, TypeError)
    elif value == 0:
        expect_error(err, ValueError, "k_factor must be >= 1")
        assert wrapper.k_factor == k_factor
    else:
        expect_ok(err)

    state = "train() has not be run yet" if kind == "untrained" else None
    stored = exercise_add(data, wrapper, np.zeros((0, dim), np.float32), dim, state_error=state)
    assert base.size() == len(stored)
    event(f"refine over {kind}: " + ("holds vectors" if len(stored) else "empty"))
    exercise_queries(data, wrapper, stored, dim, exact=True, untrained=kind == "untrained")


@PROFILE
@given(st.data())
def test_pq_codebook(data):
    dim = data.draw(mostly(st.sampled_from([1, 2, 4, 6]), sizes(st.integers(0, 6)) | st.sampled_from([2**62, U64_MAX])))
    m = data.draw(mostly(st.sampled_from([1, 2]), sizes(st.integers(0, 3))))
    k = data.draw(mostly(st.sampled_from([1, 2, 4, 16, 256]), st.sampled_from([0, 257, 2**64, -1])))
    pq, err = outcome(lumo.PQCodebook, dim, m, k)
    if not (is_size(dim) and is_size(m) and is_size(k)):
        expect_error(err, TypeError)
        return
    if dim == 0 or m == 0:
        expect_error(err, ValueError, "dim and num_subspaces must be >= 1")
        return
    if dim % m:
        expect_error(err, ValueError, "dim must be divisible by num_subspaces")
        return
    if not 1 <= k <= 256:
        expect_error(err, ValueError, "centroids_per_subspace must be in [1, 256]")
        return
    if dim * k >= 2**61:
        expect_error(err, ValueError)  # K x D centroid floats cannot exist
        return
    expect_ok(err)
    assert (pq.dim(), pq.num_subspaces(), pq.centroids_per_subspace()) == (dim, m, k)

    trained = False
    if data.draw(st.booleans()):
        rows = data.draw(mostly(training_rows(k, dim), st.one_of(training_rows(0, dim), arrays())))
        ft = converts(rows, 2)
        _, err = outcome(pq.train, rows, max_iters=data.draw(st.sampled_from([0, 1, 3])), seed=3)
        if ft is None:
            expect_error(err, TypeError)
        elif ft.shape[1] != dim:
            expect_error(err, ValueError, "training vector dimension does not match codebook dimension")
        elif ft.shape[0] < k:
            expect_error(err, ValueError, "training set must have at least centroids_per_subspace_ vectors")
        elif not np.isfinite(ft).all():
            expect_error(err, ValueError, "training data must be finite")
        else:
            expect_ok(err)
            trained = True
            event("pq: trained")

    for _ in range(data.draw(st.integers(1, 3))):
        length = data.draw(mostly(st.just(dim), st.sampled_from([dim + 1, 0])))
        x = data.draw(mostly(arrays(rank=1, shape=(length,)), arrays() | not_an_array()))
        fx = converts(x, 1)
        code, err = outcome(pq.encode, x)
        table, terr = outcome(pq.compute_adc_table, x)
        if fx is None:
            expect_error(err, TypeError)
            expect_error(terr, TypeError)
            continue
        if fx.shape[0] != dim:
            expect_error(err, ValueError, "vector dimension does not match codebook dimension")
            expect_error(terr, ValueError, "query dimension does not match codebook dimension")
            continue
        expect_ok(err)
        expect_ok(terr)
        assert code.dtype == np.uint8 and code.shape == (m,) and np.all(code < k)
        assert table.dtype == np.float32 and table.shape == (m * k,)
        best = pq.distance_adc(table, code)
        # The code is the first minimum of every slice, NaN ranked last.
        for s in range(m):
            row = table[s * k:(s + 1) * k]
            keys = [order_key(float(v), c) for c, v in enumerate(row)]
            assert int(code[s]) == min(range(k), key=lambda c: keys[c])
        want = f32_sum(table[s * k + int(code[s])] for s in range(m))
        assert same_bits(np.float32(best), want)
        if not trained:
            assert np.all(code == 0)

    # Distances with hostile codes and tables.
    valid_code = st.lists(st.integers(0, k - 1), min_size=m, max_size=m)
    ca = data.draw(mostly(valid_code.map(lambda c: np.array(c, np.uint8)),
                          st.one_of(arrays(rank=1, shape=(m,)), arrays(rank=1), not_an_array(),
                                    st.lists(st.integers(-300, 300), min_size=m, max_size=m).map(np.array),
                                    valid_code.map(bytes))))
    cb = data.draw(mostly(valid_code.map(np.array), arrays(rank=1, shape=(m,))))
    fa, fb = converts_u8(ca), converts_u8(cb)
    result, err = outcome(pq.distance_sdc, ca, cb)
    if fa is None or fb is None:
        expect_error(err, TypeError)
    elif fa.shape[0] != m or fb.shape[0] != m:
        expect_error(err, ValueError, "code length must equal num_subspaces")
    elif np.any(fa >= k) or np.any(fb >= k):
        expect_error(err, ValueError, "code value must be below centroids_per_subspace")
    elif not trained:
        expect_error(err, RuntimeError, "codebook has not been trained")
    else:
        expect_ok(err)
        assert same_bits(np.float32(result), np.float32(pq.distance_sdc(fb, fa)))

    table = data.draw(mostly(arrays(rank=1, shape=(m * k,)), arrays(rank=1) | not_an_array()))
    ft = converts(table, 1)
    result, err = outcome(pq.distance_adc, table, ca)
    if ft is None or fa is None:
        expect_error(err, TypeError)
    elif ft.shape[0] != m * k:
        expect_error(err, ValueError, "table must come from compute_adc_table")
    elif fa.shape[0] != m:
        expect_error(err, ValueError, "code length must equal num_subspaces")
    elif np.any(fa >= k):
        expect_error(err, ValueError, "code value must be below centroids_per_subspace")
    else:
        expect_ok(err)
        want = f32_sum(ft[s * k + int(fa[s])] for s in range(m))
        assert same_bits(np.float32(result), want)


@PROFILE
@given(st.data())
def test_make_index_and_options(data):
    opts = lumo.IndexOptions()
    expected = {"capacity": 1024, "nlist": 100, "nprobe": 10, "pq_subspaces": 0, "pq_centroids": 256}
    for name, small in [("capacity", st.sampled_from([0, 1, 2**62, U64_MAX])),
                        ("nlist", st.sampled_from([100, 99, 65536])),
                        ("nprobe", st.sampled_from([1, 0, 2**64 - 1])),
                        ("pq_subspaces", st.sampled_from([0, 1, 2, 3])),
                        ("pq_centroids", st.sampled_from([1, 16, 0, 257]))]:
        if not data.draw(st.booleans()):
            continue
        value = data.draw(sizes(small))
        _, err = outcome(setattr, opts, name, value)
        if is_size(value):
            expect_ok(err)
            expected[name] = int(value)
        else:
            expect_error(err, TypeError)
        assert getattr(opts, name) == expected[name]

    kind = data.draw(st.sampled_from([lumo.IndexType.Flat, lumo.IndexType.IVF, lumo.IndexType.HNSW,
                                      0, 1, 2, 3, -1, "Flat", None]))
    dim = data.draw(sizes(st.integers(0, 4)))
    index, err = outcome(lumo.make_index, kind, dim, opts)
    kind_ok = isinstance(kind, lumo.IndexType) or kind in (0, 1, 2)
    if not kind_ok or not is_size(dim):
        expect_error(err, TypeError)
        return
    type_ = lumo.IndexType(kind if isinstance(kind, int) else kind.value)
    flat = type_ == lumo.IndexType.Flat
    e = expected
    if type_ == lumo.IndexType.HNSW:
        if dim == 0:
            return expect_error(err, ValueError, "dim must be >= 1")
        expect_ok(err)
        assert type(index) is lumo.HNSWIndex
    elif flat:
        if dim == 0:
            return expect_error(err, ValueError, "dim must be >= 1")
        if e["capacity"] > (2**61 - 1) // dim:
            return expect_error(err, ValueError)
        expect_ok(err)
        assert type(index) is lumo.FlatIndex
    else:
        if not 100 <= e["nlist"] <= 65535:
            return expect_error(err, ValueError, "nlist must be in [100, 65535]")
        if dim == 0:
            return expect_error(err, ValueError, "dim must be >= 1")
        if e["nprobe"] == 0:
            return expect_error(err, ValueError, "nprobe must be >= 1")
        if e["pq_subspaces"]:
            if dim % e["pq_subspaces"]:
                return expect_error(err, ValueError, "dim must be divisible by num_subspaces")
            if not 1 <= e["pq_centroids"] <= 256:
                return expect_error(err, ValueError, "centroids_per_subspace must be in [1, 256]")
        expect_ok(err)
        assert type(index) is lumo.IVFIndex and index.nprobe == e["nprobe"]
    assert index.dim() == dim and index.size() == 0


# ------------------------------------------------------------ persistence

def saved_files(tmp_path):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((130, 4)).astype(np.float32)
    flat = lumo.FlatIndex(4)
    flat.add(x[:5])
    ivf = lumo.IVFIndex(4, 100, 3)
    ivf.enable_pq(2, 4)
    ivf.train(x, max_iters=2, seed=1)
    ivf.add(x[:7])
    raw = lumo.IVFIndex(4, 100, 100)
    raw.train(x, max_iters=1, seed=2)
    wrapper = lumo.RefineIndex(raw, 2)
    wrapper.add(x[:6])
    # Ids beyond the row numbers: the caller's, and gaps of removals (the
    # highest id among them) in a wrapper and its base alike.
    labelled = lumo.FlatIndex(4)
    labelled.add(x[:4], ids=np.array([40, 2, 2, 9]))
    labelled.remove(np.array([9]))
    gapped_base = lumo.IVFIndex(4, 100, 3)
    gapped_base.train(x, max_iters=1, seed=3)
    gapped = lumo.RefineIndex(gapped_base, 2)
    gapped.add(x[:8])
    gapped.remove(np.array([1, 7]))
    files = []
    for name, index in [("flat", flat), ("ivf", ivf), ("refine", wrapper), ("labelled", labelled),
                        ("gapped", gapped)]:
        path = tmp_path / (name + ".lumo")
        index.save(path)
        files.append(path.read_bytes())
    return files


@pytest.fixture(scope="module")
def valid_files(tmp_path_factory):
    return saved_files(tmp_path_factory.mktemp("valid"))


@PROFILE
@given(st.data())
def test_load_of_hostile_bytes(valid_files, tmp_path_factory, data):
    """Random bytes and mutated valid files: a load either works and gives an
    index that queries, takes one more vector and saves, or fails with
    RuntimeError."""
    original = data.draw(st.sampled_from(valid_files))
    how = data.draw(st.sampled_from(["flip", "cut", "splice", "random"]))
    blob = bytearray(original)
    if how == "flip":
        for _ in range(data.draw(st.integers(1, 4))):
            pos = data.draw(st.integers(0, len(blob) - 1))
            blob[pos] = data.draw(st.integers(0, 255))
    elif how == "cut":
        blob = blob[: data.draw(st.integers(0, len(blob)))]
    elif how == "splice":
        pos = data.draw(st.integers(9, len(blob) - 8))
        blob[pos:pos + 8] = data.draw(st.sampled_from(
            [b"\xff" * 8, b"\x00" * 8, (2**62).to_bytes(8, "little"), (2**32).to_bytes(8, "little")]))
    else:
        blob = bytearray(b"LUMO\x01\x00\x00\x00" + data.draw(st.binary(max_size=64)))
    path = tmp_path_factory.mktemp("hostile") / "x.lumo"
    path.write_bytes(bytes(blob))
    index, err = outcome(lumo.load, path)
    if err is not None:
        expect_error(err, RuntimeError)
        return
    assert isinstance(index, (lumo.FlatIndex, lumo.IVFIndex, lumo.RefineIndex))
    if index.dim() <= 64:
        q = np.zeros((2, index.dim()), np.float32)
        _, err = outcome(index.batch_query, q, 3)
        if err is not None:
            expect_error(err, RuntimeError, "train() has not be run yet")
        size = index.size()
        _, err = outcome(index.add, q[:1])
        if err is not None and str(err) == "ids are required: this index carries the caller's ids":
            _, err = outcome(index.add, q[:1], ids=np.array([5]))
        if err is None:
            assert index.size() == size + 1
        elif type(err) is ValueError:
            expect_error(err, ValueError, "IVFIndex cannot hold more than 4294967295 vectors")
        else:
            expect_error(err, RuntimeError, "train() has not be run yet")
    index.save(path)
    assert lumo.load(path).size() == index.size()


@PROFILE
@given(path=st.sampled_from([None, 5, 1.5, ["a"], "bad\x00name", b"bad\x00name",
                             "missing/dir/x.lumo", b"missing/x.lumo", "odd \udcff name.lumo",
                             b"odd \xff name.lumo"]))
def test_paths(tmp_path_factory, path):
    """Paths that cannot be converted are TypeError; a missing directory is
    RuntimeError; any other name, undecodable bytes included, round-trips."""
    index = lumo.FlatIndex(2)
    index.add(np.ones((1, 2), np.float32))
    where = tmp_path_factory.mktemp("paths")
    if isinstance(path, str):
        path = str(where / path)
    elif isinstance(path, bytes):
        path = bytes(where) + b"/" + path
    convertible = isinstance(path, (str, bytes)) and b"\x00" not in os.fsencode(path)
    missing = convertible and b"missing" in os.fsencode(path)
    _, err = outcome(index.save, path)
    loaded, lerr = outcome(lumo.load, path)
    if not convertible:
        expect_error(err, TypeError)
        expect_error(lerr, TypeError)
    elif missing:
        expect_error(err, RuntimeError)
        expect_error(lerr, RuntimeError)
    else:
        expect_ok(err)
        expect_ok(lerr)
        assert loaded.size() == 1
    assert not any(p.name.endswith(".tmp") for p in where.rglob("*"))


# ------------------------------------------------------------ concurrency

def test_batch_query_is_identical_for_one_to_eight_threads(rng):
    x = rng.standard_normal((800, 12)).astype(np.float32)
    q = rng.standard_normal((64, 12)).astype(np.float32)
    q[3, 0] = np.nan
    q[5] = np.inf
    flat = lumo.FlatIndex(12)
    flat.add(x)
    raw = lumo.IVFIndex(12, 100, 7)
    raw.train(x, max_iters=3, seed=1)
    raw.add(x)
    pq = lumo.IVFIndex(12, 100, 7)
    pq.enable_pq(4, 16)
    pq.train(x, max_iters=3, seed=2)
    pq.add(x)
    base = lumo.IVFIndex(12, 100, 3)
    base.enable_pq(3, 8)
    base.train(x, max_iters=3, seed=3)
    refine = lumo.RefineIndex(base, 4)
    refine.add(x)
    hnsw = lumo.HNSWIndex(12, 4, 40, 16, seed=1)
    hnsw.add(x)
    for index in (flat, raw, pq, refine, hnsw):
        for mode in ([lumo.PQDistance.ADC, lumo.PQDistance.SDC] if index is pq else [None]):
            if mode is not None:
                index.pq_distance = mode
            lumo.set_num_threads(1)
            ids1, d1 = index.batch_query(q, 10)
            for threads in range(2, 9):
                lumo.set_num_threads(threads)
                ids, d = index.batch_query(q, 10)
                assert np.array_equal(ids, ids1), (type(index).__name__, threads)
                assert same_bits(d, d1), (type(index).__name__, threads)
