import gc
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import lumo

DIM = 8


def small_indexes(rng):
    """One small index of every kind, filled, with queries to compare answers."""
    rows = rng.standard_normal((300, DIM)).astype(np.float32)
    flat = lumo.FlatIndex(DIM)
    flat.add(rows[:40])
    ivf = lumo.IVFIndex(DIM, 100, 7)
    ivf.train(rows, max_iters=3, seed=1)
    ivf.add(rows)
    ivfpq = lumo.IVFIndex(DIM, 100, 7)
    ivfpq.enable_pq(2, 16)
    ivfpq.train(rows, max_iters=3, seed=1)
    ivfpq.add(rows)
    base = lumo.IVFIndex(DIM, 100, 7)
    base.enable_pq(4, 16)
    base.train(rows, max_iters=3, seed=2)
    refine = lumo.RefineIndex(base, 3)
    refine.add(rows)
    refine_flat = lumo.RefineIndex(lumo.FlatIndex(DIM), 2)
    refine_flat.add(rows[:30])
    hnsw = lumo.HNSWIndex(DIM, 6, 40, 20, seed=3)
    hnsw.add(rows)
    return {"flat": flat, "ivf": ivf, "ivfpq": ivfpq, "refine": refine, "refine_flat": refine_flat,
            "hnsw": hnsw}


def same_answers(a, b, queries, k=10):
    ia, da = a.batch_query(queries, k)
    ib, db = b.batch_query(queries, k)
    np.testing.assert_array_equal(ia, ib)
    np.testing.assert_array_equal(da, db)


def test_every_kind_round_trips(rng, tmp_path):
    queries = rng.standard_normal((10, DIM)).astype(np.float32)
    for name, index in small_indexes(rng).items():
        path = tmp_path / f"{name}.lumo"
        assert index.save(path) is None
        assert not (tmp_path / f"{name}.lumo.tmp").exists()
        loaded = lumo.load(path)
        assert type(loaded) is type(index) and type(loaded) is not lumo.Index
        assert (loaded.size(), loaded.dim()) == (index.size(), index.dim())
        same_answers(loaded, index, queries)
        # Saving the loaded object writes the same bytes.
        loaded.save(tmp_path / "again.lumo")
        assert (tmp_path / "again.lumo").read_bytes() == path.read_bytes()


def test_loaded_refine_owns_its_base(rng, tmp_path):
    indexes = small_indexes(rng)
    queries = rng.standard_normal((10, DIM)).astype(np.float32)
    indexes["refine"].save(tmp_path / "r.lumo")
    r2 = lumo.load(tmp_path / "r.lumo")
    assert r2.k_factor == 3
    assert type(r2.base) is lumo.IVFIndex and r2.base.size() == 300
    assert r2.base is r2.base  # the same object while one exists

    # The base's probe count steers the loaded wrapper's candidates.
    before = r2.batch_query(queries, 5)
    r2.base.nprobe = 1
    after = r2.batch_query(queries, 5)
    assert not np.array_equal(before[0], after[0])

    b = r2.base
    del r2
    gc.collect()
    assert b.size() == 300 and b.nprobe == 1
    assert b.query(queries[0], 3)[0].shape == (3,)


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode, lambda p: PathLike(p)])
def test_path_types(kind, tmp_path):
    index = lumo.FlatIndex(3)
    index.add(np.eye(3, dtype=np.float32))
    target = str(tmp_path / "p.lumo")
    index.save(kind(target))
    assert type(lumo.load(kind(target))) is lumo.FlatIndex
    for bad in (None, 3):
        with pytest.raises(TypeError):
            index.save(bad)
        with pytest.raises(TypeError):
            lumo.load(bad)


class PathLike:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


def test_errors(tmp_path):
    index = lumo.FlatIndex(3)
    missing_dir = tmp_path / "missing" / "x.lumo"
    with pytest.raises(RuntimeError, match=f"^cannot open {missing_dir}.tmp for writing$"):
        index.save(missing_dir)
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(RuntimeError, match=f"^cannot open {tmp_path / 'none'} for reading$"):
        lumo.load(tmp_path / "none")

    (tmp_path / "text").write_bytes(b"hello, this is not an index")
    with pytest.raises(RuntimeError, match="^not a lumo index file$"):
        lumo.load(tmp_path / "text")
    index.save(tmp_path / "good")
    (tmp_path / "long").write_bytes((tmp_path / "good").read_bytes() + b"\0")
    with pytest.raises(RuntimeError, match="^corrupt file: unexpected data after the index$"):
        lumo.load(tmp_path / "long")

    # A value refused by a constructor arrives as a corrupt file.
    lumo.IVFIndex(4, 100).save(tmp_path / "ivf")
    data = bytearray((tmp_path / "ivf").read_bytes())
    data[17:25] = (99).to_bytes(8, "little")
    (tmp_path / "ivf").write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=r"^corrupt file: nlist must be in \[100, 65535\]$"):
        lumo.load(tmp_path / "ivf")


def test_save_replaces_an_existing_file(tmp_path):
    path = tmp_path / "x.lumo"
    path.write_bytes(b"old" * 10000)
    index = lumo.FlatIndex(2)
    index.save(path)
    assert len(path.read_bytes()) == 9 + 24
    assert lumo.load(path).size() == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.lumo"]


def test_every_truncation_of_every_kind_is_a_runtime_error(tmp_path):
    """Cut a small file of each kind at every byte offset: each load fails cleanly."""
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((120, 4)).astype(np.float32)
    flat = lumo.FlatIndex(4)
    flat.add(rows[:3])
    ivf = lumo.IVFIndex(4, 100, 2)
    ivf.train(rows, max_iters=2, seed=1)
    ivf.add(rows[:5])
    ivfpq = lumo.IVFIndex(4, 100, 2)
    ivfpq.enable_pq(2, 4)
    ivfpq.train(rows, max_iters=2, seed=1)
    ivfpq.add(rows[:5])
    refine = lumo.RefineIndex(lumo.FlatIndex(4), 2)
    refine.add(rows[:3])
    refine_ivf = lumo.RefineIndex(lumo.IVFIndex(4, 100, 2))
    refine_ivf.base.enable_pq(2, 4)
    refine_ivf.base.train(rows, max_iters=2, seed=1)
    refine_ivf.add(rows[:2])

    # The same kinds carrying the caller's ids, and after removals.
    with_ids = {}
    def trained_ivf(pq):
        index = lumo.IVFIndex(4, 100, 2)
        if pq:
            index.enable_pq(2, 4)
        index.train(rows, max_iters=2, seed=1)
        return index

    for name, make in {"flat": lambda: lumo.FlatIndex(4),
                       "ivf": lambda: trained_ivf(False),
                       "ivfpq": lambda: trained_ivf(True),
                       "refine": lambda: lumo.RefineIndex(lumo.FlatIndex(4), 2),
                       "refine_ivf": lambda: lumo.RefineIndex(trained_ivf(True)),
                       "hnsw": lambda: lumo.HNSWIndex(4, 2, 8, 4, seed=1),
                       "refine_hnsw": lambda: lumo.RefineIndex(lumo.HNSWIndex(4, 2, 8, 4, seed=1), 2)}.items():
        carrying = make()
        carrying.add(rows[:4], ids=[9, 2, 2, 40])
        carrying.remove([40])
        removed = make()
        removed.add(rows[:4])
        removed.remove([0, 2])
        with_ids[name + "_ids"], with_ids[name + "_removed"] = carrying, removed

    # Inner product and cosine, the latter with ids too.
    metrics = {}
    for metric in ("ip", "cosine"):
        for pq in (False, True):
            index = lumo.IVFIndex(4, 100, 2, metric=metric)
            if pq:
                index.enable_pq(2, 4)
            index.train(rows, max_iters=2, seed=1)
            index.add(rows[:3])
            metrics[f"ivf_{metric}_{pq}"] = index
        metrics[f"flat_{metric}"] = lumo.FlatIndex(4, metric=metric)
        metrics[f"flat_{metric}"].add(rows[:3], ids=[5, 6, 7] if metric == "cosine" else None)
        metrics[f"refine_{metric}"] = lumo.RefineIndex(lumo.FlatIndex(4, metric=metric), 2)
        metrics[f"refine_{metric}"].add(rows[:2])
        metrics[f"hnsw_{metric}"] = lumo.HNSWIndex(4, 2, 8, 4, metric, seed=1)
        metrics[f"hnsw_{metric}"].add(rows[:5])

    cut = tmp_path / "cut"
    for name, index in {"flat": flat, "ivf": ivf, "ivfpq": ivfpq, "refine": refine,
                        "refine_ivf": refine_ivf, **with_ids, **metrics}.items():
        index.save(tmp_path / name)
        data = (tmp_path / name).read_bytes()
        assert type(lumo.load(tmp_path / name)) is type(index)
        for n in range(len(data)):
            cut.write_bytes(data[:n])
            with pytest.raises(RuntimeError) as info:
                lumo.load(cut)
            assert str(info.value) == "truncated file", (name, n)


def test_loading_holds_memory_in_proportion_to_the_file(tmp_path):
    """A wide codebook (1,024 slices of 256 centroids) saves as 1 MB; its SDC
    table would be 256 MB. Loading must not build it: only an SDC query does.
    Measured in a fresh interpreter, as its peak resident size."""
    index = lumo.IVFIndex(1024, 100)
    index.enable_pq(1024, 256)
    path = tmp_path / "wide.lumo"
    index.save(path)
    size = path.stat().st_size
    script = (
        "import resource, sys, lumo\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "index = lumo.load(sys.argv[1])\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n")
    out = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True,
                         check=True)
    grown = int(out.stdout) * 1024  # ru_maxrss is in KiB
    assert grown < 16 * size, (grown, size)


def test_bytes_pickle_and_copies_of_every_kind(rng, tmp_path):
    """to_bytes is the saved file; loads takes any bytes-like object; pickles
    and copies are independent indexes with the same answers."""
    import copy
    import pickle

    queries = rng.standard_normal((10, DIM)).astype(np.float32)
    extra = rng.standard_normal((3, DIM)).astype(np.float32)
    for name, index in small_indexes(rng).items():
        index.save(tmp_path / "x.lumo")
        data = index.to_bytes()
        assert type(data) is bytes and data == (tmp_path / "x.lumo").read_bytes()
        for form in (data, bytearray(data), memoryview(data), np.frombuffer(data, np.uint8)):
            loaded = lumo.loads(form)
            assert type(loaded) is type(index)
            same_answers(loaded, index, queries)
        for other in (pickle.loads(pickle.dumps(index)), copy.copy(index), copy.deepcopy(index)):
            assert type(other) is type(index) and other.to_bytes() == data
            same_answers(other, index, queries)
            other.add(extra)  # independent: the original keeps its size
            assert other.size() == index.size() + 3
        if name.startswith("refine"):
            # The copy owns its base: it outlives the original and its base.
            twin = copy.deepcopy(index)
            base_type = type(index.base)
            del index
            gc.collect()
            assert type(twin.base) is base_type
            twin.batch_query(queries, 5)


def test_loads_and_codebook_bytes_refuse_what_load_refuses(rng):
    flat = small_indexes(rng)["flat"]
    data = flat.to_bytes()
    for n in range(len(data)):
        with pytest.raises(RuntimeError, match="^truncated file$"):
            lumo.loads(data[:n])
    with pytest.raises(RuntimeError, match="unexpected data after the index"):
        lumo.loads(data + b"\0")
    with pytest.raises(RuntimeError, match="not a lumo index file"):
        lumo.loads(b"XXXX" + data[4:])
    for wrong in ("text", np.zeros(4, np.float32), np.zeros((2, 2), np.uint8), 3):
        with pytest.raises(TypeError):
            lumo.loads(wrong)
    with pytest.raises(TypeError, match="another kind of index"):
        lumo.IVFIndex.__new__(lumo.IVFIndex).__setstate__(data)

    import pickle

    pq = lumo.PQCodebook(DIM, 2, 16)
    pq.train(rng.standard_normal((200, DIM)).astype(np.float32), seed=1)
    code_bytes = pq.to_bytes()
    for again in (lumo.PQCodebook.from_bytes(code_bytes), pickle.loads(pickle.dumps(pq))):
        assert again.to_bytes() == code_bytes
        row = rng.standard_normal(DIM).astype(np.float32)
        assert (again.encode(row) == pq.encode(row)).all()
    for n in (0, 8, len(code_bytes) - 1):
        with pytest.raises(RuntimeError, match="^truncated file$"):
            lumo.PQCodebook.from_bytes(code_bytes[:n])
    with pytest.raises(RuntimeError, match="unexpected data"):
        lumo.PQCodebook.from_bytes(code_bytes + b"\0")
    bad = bytearray(code_bytes)
    bad[8:16] = (3).to_bytes(8, "little")  # 8 dims do not split into 3 slices
    with pytest.raises(RuntimeError, match="^corrupt file: dim must be divisible by num_subspaces$"):
        lumo.PQCodebook.from_bytes(bad)


def test_pickling_holds_one_copy_of_the_index(tmp_path):
    """Pickling a 100 MB index to a file holds at most about one more copy
    of it (its bytes) at a time: the peak resident size, reset just before,
    in a fresh interpreter."""
    script = (
        "import pickle, sys, numpy as np, lumo\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key):\n"
        "            return int(line.split()[1]) * 1024\n"
        "index = lumo.FlatIndex(256)\n"
        "index.add(np.ones((100_000, 256), np.float32))\n"
        "try:\n"
        "    open('/proc/self/clear_refs', 'w').write('5')\n"
        "except OSError:\n"
        "    print('unmeasured'); sys.exit()\n"
        "before = status('VmRSS')\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    pickle.dump(index, f, protocol=pickle.HIGHEST_PROTOCOL)\n"
        "print(status('VmHWM') - before)\n")
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.pickle")],
                         capture_output=True, text=True, check=True)
    if out.stdout.strip() == "unmeasured":
        pytest.skip("the peak resident size cannot be reset here")
    grown = int(out.stdout)
    size = 100_000 * 256 * 4
    assert grown < 1.25 * size, (grown, size)


def test_introspection_of_every_kind(rng):
    """len, repr, the IVF settings and list sizes, and reconstruct against
    the rows added (exact, unit length under cosine, decoded for PQ)."""
    indexes = small_indexes(rng)
    expect = {
        "flat": "FlatIndex(dim=8, size=40)",
        "ivf": "IVFIndex(dim=8, nlist=100, nprobe=7, trained, size=300)",
        "ivfpq": "IVFIndex(dim=8, nlist=100, nprobe=7, pq=2x16 ADC, trained, size=300)",
        "refine": "RefineIndex(k_factor=3, size=300, base=IVFIndex(dim=8, nlist=100, nprobe=7, "
                  "pq=4x16 ADC, trained, size=300))",
        "refine_flat": "RefineIndex(k_factor=2, size=30, base=FlatIndex(dim=8, size=30))",
        "hnsw": "HNSWIndex(dim=8, M=6, ef_construction=40, ef_search=20, size=300)",
    }
    for name, index in indexes.items():
        assert repr(index) == expect[name] and len(index) == index.size()
    ivf = indexes["ivf"]
    assert (ivf.nlist, ivf.is_trained) == (100, True)
    sizes = ivf.list_sizes()
    assert sizes.dtype == np.int64 and sizes.shape == (100,) and sizes.sum() == 300
    fresh = lumo.IVFIndex(DIM, 100, metric="ip")
    assert repr(fresh) == "IVFIndex(dim=8, nlist=100, nprobe=10, untrained, metric=IP, size=0)"
    assert not fresh.is_trained and (fresh.list_sizes() == 0).all()

    rows = rng.standard_normal((300, DIM)).astype(np.float32)
    cosine = lumo.FlatIndex(DIM, metric="cosine")
    cosine.add(rows[:5], ids=[50, 40, 40, 30, 20])
    got = cosine.reconstruct([40, 20])
    np.testing.assert_allclose(got, rows[[1, 4]] / np.linalg.norm(rows[[1, 4]], axis=1, keepdims=True),
                               rtol=1e-6)  # of the twice-stored 40, the first copy
    raw = lumo.IVFIndex(DIM, 100)
    raw.train(rows, max_iters=2, seed=1)
    raw.add(rows)
    raw.remove([7])
    np.testing.assert_array_equal(raw.reconstruct([9, 3]), rows[[9, 3]])
    pq = lumo.IVFIndex(DIM, 100)
    pq.enable_pq(4, 16)
    pq.train(rows, max_iters=3, seed=1)
    pq.add(rows)
    approx = pq.reconstruct(np.arange(300))  # decoded: near the rows, not equal
    error = np.linalg.norm(approx - rows, axis=1)
    assert approx.shape == (300, DIM) and 0 < error.mean() < 0.5 * np.linalg.norm(rows, axis=1).mean()
    refine = indexes["refine"]
    assert refine.reconstruct([0, 299]).shape == (2, DIM)
    for index, missing in ((cosine, [41]), (raw, [7]), (refine, [300]), (indexes["flat"], [-1])):
        with pytest.raises(KeyError):
            index.reconstruct(missing)
    for cls in (lumo.Index, lumo.FlatIndex, lumo.IVFIndex, lumo.RefineIndex, lumo.PQCodebook,
                lumo.IndexOptions, lumo.HNSWIndex):
        assert cls.__doc__
