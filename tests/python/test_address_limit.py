"""Work whose matrix products run on many threads, in a child process under an
address-space limit. Each thread that runs a product needs a buffer of
OpenBLAS's own (128 MiB of address space), and OpenBLAS retries a buffer it
cannot map for ever: the work must run on as many threads as fit, with the
result it has at any thread count, or fail with MemoryError when not even the
calling thread's buffer fits, and never hang."""

import pathlib
import pickle
import resource
import subprocess
import sys

import numpy as np
import pytest

import lumo

pytestmark = pytest.mark.real_allocator

MIB = 1 << 20
# Room for no buffer at all, and for a few of the fifteen threads' buffers.
TIGHT, ROOMY = 100 * MIB, 600 * MIB
THREADS = 15
# A hang is the failure; a child normally takes a second or two.
TIMEOUT = 120


def make(op, rng):
    """The object an operation works on, as bytes, and its input arrays."""
    if op == "ivf_add":
        ivf = lumo.IVFIndex(64, 256)
        ivf.train(rng.standard_normal((20_000, 64), dtype=np.float32), max_iters=4, seed=1)
        # Two batches of 10 MB, 80 blocks of products each.
        return ivf.to_bytes(), [rng.standard_normal((40_960, 64), dtype=np.float32) for _ in range(2)]
    if op == "flat_query":
        flat = lumo.FlatIndex(64)
        flat.add(rng.standard_normal((8192, 64), dtype=np.float32))
        return flat.to_bytes(), [rng.standard_normal((480, 64), dtype=np.float32)]
    assert op == "pq_train"
    return lumo.PQCodebook(64, 16, 256).to_bytes(), [rng.standard_normal((4096, 64), dtype=np.float32)]


def load(op, data):
    return lumo.PQCodebook.from_bytes(data) if op == "pq_train" else lumo.loads(data)


def run(op, obj, arrays, step):
    """One step of the operation; returns what to compare once the limit is lifted."""
    if op == "ivf_add":
        obj.add(arrays[min(step, 1)])
        return lambda: obj.to_bytes()
    if op == "flat_query":
        ids, dist = obj.batch_query(arrays[0], 10)
        return lambda: (ids.tobytes(), dist.tobytes())
    obj.train(arrays[0], max_iters=4, seed=7)
    return lambda: obj.to_bytes()


# Each limit and the figure of /proc/self/status it counts.
LIMITS = {"RLIMIT_AS": "VmSize", "RLIMIT_DATA": "VmData"}


def limit(kind, room):
    """Caps the address space (or the data) at what the process has now plus
    room; None lifts the cap."""
    which = getattr(resource, kind)
    _, hard = resource.getrlimit(which)
    if room is None:
        resource.setrlimit(which, (hard, hard))
        return
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) * 1024 for line in f if line.startswith(LIMITS[kind] + ":"))
    resource.setrlimit(which, (used + room, hard))


def openblas_paths():
    with open("/proc/self/maps") as f:
        return {line.split()[-1] for line in f if "/libopenblas" in line}


def settle_openblas():
    """Lets OpenBLAS's own threads start before the limit: each maps a buffer
    when it starts, and one that cannot retries for ever whatever the library
    does. A vector sum split over all of them returns once each has run."""
    import ctypes

    for path in openblas_paths():
        blas = ctypes.CDLL(path)
        v = np.zeros(2 << 18, dtype=np.float32)
        blas.cblas_saxpy(ctypes.c_int(1 << 18), ctypes.c_float(1.0), v.ctypes.data_as(ctypes.c_void_p), 1,
                         v[1 << 18:].ctypes.data_as(ctypes.c_void_p), 1)


def child(op, kind, folder):
    """The child's side: three steps under limits, results pickled to folder."""
    folder = pathlib.Path(folder)
    data = (folder / "object").read_bytes()
    with np.load(folder / "arrays.npz") as z:
        arrays = [z[f"a{i}"] for i in range(len(z.files))]
    obj = load(op, data)
    settle_openblas()
    out = {}
    lumo.set_num_threads(THREADS)
    # No buffer fits: MemoryError, and the object is as it was.
    limit(kind, TIGHT)
    try:
        run(op, obj, arrays, 0)
        out["tight"] = "ran"
    except MemoryError:
        out["tight"] = "MemoryError"
    limit(kind, None)
    out["unchanged"] = op == "flat_query" or obj.to_bytes() == data
    # A few of the fifteen threads fit.
    limit(kind, ROOMY)
    done = run(op, obj, arrays, 1)
    limit(kind, None)
    out["roomy"] = done()
    # No new buffer fits, but the caller keeps the one it had.
    lumo.set_num_threads(4)
    limit(kind, TIGHT)
    done = run(op, obj, arrays, 2)
    limit(kind, None)
    out["tight again"] = done()
    with open(folder / "out.pkl", "wb") as f:
        pickle.dump(out, f)


@pytest.mark.skipif(not sys.platform.startswith("linux") or not openblas_paths(),
                    reason="the buffers are OpenBLAS's, the figures Linux's")
@pytest.mark.parametrize("kind", sorted(LIMITS))
@pytest.mark.parametrize("op", ["ivf_add", "flat_query", "pq_train"])
def test_products_under_an_address_space_limit(op, kind, tmp_path):
    data, arrays = make(op, np.random.default_rng(5))
    (tmp_path / "object").write_bytes(data)
    np.savez(tmp_path / "arrays.npz", **{f"a{i}": a for i, a in enumerate(arrays)})
    script = (
        "import importlib.util, sys\n"
        "found = importlib.util.spec_from_file_location('limits', sys.argv[1])\n"
        "m = importlib.util.module_from_spec(found); found.loader.exec_module(m)\n"
        "m.child(*sys.argv[2:])\n"
    )
    try:
        proc = subprocess.run([sys.executable, "-c", script, __file__, op, kind, str(tmp_path)],
                              capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{op} hung under {kind}")
    assert proc.returncode == 0, proc.stderr
    with open(tmp_path / "out.pkl", "rb") as f:
        out = pickle.load(f)
    assert out["tight"] == "MemoryError"
    assert out["unchanged"]

    # The same steps without a limit, at the default thread count.
    obj = load(op, data)
    want = [run(op, obj, arrays, step)() for step in (1, 2)]
    assert out["roomy"] == want[0]
    assert out["tight again"] == want[1]
