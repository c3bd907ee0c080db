"""ShardedIndex on a LocalCluster of two worker processes: results equal to one
index over all the vectors, ids, removal and filters across shards, saves
(into a directory where others may have planted entries, several at once),
the manifest as untrusted input, and what a worker that dies at any step of
a call does to it."""
import contextlib
import json
import os
import pathlib
import runpy
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster
from hypothesis import given, settings
from hypothesis import strategies as st

import lumo
from lumo_dask import ShardedIndex, ShardsLostError, _files, _manifest
from lumo_dask._settings import settings_of

DIM = 16


def start_cluster():
    return LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None)


@pytest.fixture(scope="module")
def client():
    with start_cluster() as cluster, Client(cluster) as c:
        yield c


@pytest.fixture(autouse=True)
def _two_workers(request):
    yield
    # A test that killed a worker leaves the cluster whole for the next: the
    # nanny restarts the process.
    if "client" in request.fixturenames:
        request.getfixturevalue("client").wait_for_workers(2, timeout=60)


def tie_heavy(rng, n):
    """Rows of which every third repeats an earlier row exactly, so equal
    distances abound and copies of a row fall into different shards."""
    x = rng.standard_normal((n, DIM)).astype(np.float32)
    x[2::3] = x[rng.integers(0, n // 4, size=len(x[2::3]))]
    return x


def trained(rng, metric="l2", pq=False, nprobe=8):
    ivf = lumo.IVFIndex(DIM, nlist=100, nprobe=nprobe, metric=metric)
    if pq:
        ivf.enable_pq(4, 16)
    ivf.train(rng.standard_normal((3000, DIM)).astype(np.float32), seed=7)
    return ivf


TEMPLATES = {
    "flat": lambda rng: lumo.FlatIndex(DIM),
    "flat-cosine": lambda rng: lumo.FlatIndex(DIM, metric="cosine"),
    "ivf": lambda rng: trained(rng),
    "ivf-ip": lambda rng: trained(rng, metric="ip"),
    "ivf-pq-adc": lambda rng: trained(rng, pq=True),
    "ivf-pq-sdc": lambda rng: trained(rng, pq=True),
}


def assert_like_one_index(got, want, exact):
    """Flat: identical. IVF: identical distances rank by rank and identical ids,
    except among the entries tied with a row's k-th distance, which one IVF
    index picks in its own scan order: there only the distances must agree."""
    np.testing.assert_array_equal(got[1], want[1])
    if exact:
        np.testing.assert_array_equal(got[0], want[0])
        return
    kth = want[1][:, -1:]
    before = want[1] < kth
    np.testing.assert_array_equal(got[0][before], want[0][before])


@pytest.mark.parametrize("kind", TEMPLATES)
def test_equal_to_one_index_through_adds_removals_and_filters(client, kind):
    rng = np.random.default_rng(3)
    template = TEMPLATES[kind](rng)
    if kind.endswith("sdc"):
        template.pq_distance = lumo.PQDistance.SDC
    one = lumo.loads(template.to_bytes())
    # A tiny step splits every shard's batch into many calls.
    sharded = ShardedIndex(client, template, 3, step_seconds=1e-4)
    x = tie_heavy(rng, 1500)
    q = np.concatenate([x[rng.integers(0, len(x), 20)],
                        rng.standard_normal((20, DIM)).astype(np.float32)])
    exact = kind.startswith("flat")

    def check(k, allowed=None):
        assert len(sharded) == len(one)
        assert_like_one_index(sharded.batch_query(q, k, allowed), one.batch_query(q, k, allowed),
                              exact)
        # Every candidate the probes reach, with room to spare: no tie is cut.
        everything = len(one) + 5
        assert_like_one_index(sharded.batch_query(q, everything, allowed),
                              one.batch_query(q, everything, allowed), True)
        ids, dists = sharded.query(q[0], k, allowed)
        want_ids, want_dists = one.query(q[0], k, allowed)
        np.testing.assert_array_equal(dists, want_dists)

    # Three adds, one of them a dask.array of uneven blocks.
    for part in (x[:200], da.from_array(x[200:1100], chunks=170), x[1100:]):
        sharded.add(part)
        one.add(np.asarray(part))
    check(10)
    gone = rng.choice(len(x), 400, replace=False)
    assert sharded.remove(gone) == one.remove(gone) == 400
    check(7)
    check(10, allowed=rng.choice(len(x), 300, replace=False))
    # Ids continue after the highest ever assigned, removed or not.
    sharded.add(x[:50])
    one.add(x[:50])
    check(5, allowed=np.arange(1450, 1550))
    sharded.close()


def test_graph_shards_answer_with_exact_distances_and_survive_a_save(client, tmp_path):
    rng = np.random.default_rng(8)
    x = tie_heavy(rng, 1200)
    sharded = ShardedIndex(client, lumo.HNSWIndex(DIM, M=8, ef_search=40, seed=5), 3)
    sharded.add(x)
    sharded.remove(np.arange(0, 1200, 7))
    q = rng.standard_normal((30, DIM)).astype(np.float32)
    ids, dists = sharded.batch_query(q, 10)
    kept = np.setdiff1d(np.arange(1200), np.arange(0, 1200, 7))
    flat = lumo.FlatIndex(DIM)
    flat.add(x[kept], ids=kept)
    # Approximate ids, each at the distance the flat index gives it.
    assert np.isin(ids, kept).all()
    for row in range(len(q)):
        want = lumo.l2_distance(np.repeat(q[row:row + 1], 10, 0), x[ids[row]])
        np.testing.assert_array_equal(dists[row], want)
    truth = flat.batch_query(q, 10)[0]
    recall = lambda found: np.mean([len(set(a) & set(b)) / 10
                                    for a, b in zip(found.tolist(), truth.tolist())])
    assert recall(ids) > 0.9
    # ef_search reaches every shard, and a save keeps it.
    assert sharded.ef_search == 40
    sharded.ef_search = 400
    wide = sharded.batch_query(q, 10)
    assert recall(wide[0]) >= recall(ids)
    sharded.save(tmp_path / "graph")
    again = ShardedIndex.load(client, tmp_path / "graph")
    assert again.ef_search == 400
    for got, want in zip(again.batch_query(q, 10), wide):
        np.testing.assert_array_equal(got, want)
    again.ef_search = 40
    for got, want in zip(again.batch_query(q, 10), (ids, dists)):
        np.testing.assert_array_equal(got, want)
    with pytest.raises(AttributeError, match="^nprobe: not an IVF index$"):
        again.nprobe
    again.close()
    sharded.close()
    refine = ShardedIndex(client, lumo.RefineIndex(lumo.HNSWIndex(DIM, M=8, seed=5), 3), 2)
    refine.ef_search = 30
    assert (refine.ef_search, refine.k_factor) == (30, 3)
    refine.close()


def test_refine_shards_rerank_a_superset_of_the_candidates(client):
    """Each RefineIndex shard re-ranks its own base's k * k_factor best, a set
    that includes every candidate one RefineIndex over all the vectors would
    re-rank: rank by rank, the sharded distance is never larger, every one is
    the exact distance of the vector it names, and once k * k_factor covers
    every candidate the two agree exactly."""
    rng = np.random.default_rng(5)
    base = trained(rng, pq=True, nprobe=30)
    template = lumo.RefineIndex(base, k_factor=2)
    one = lumo.loads(template.to_bytes())
    sharded = ShardedIndex(client, template, 2)
    x = tie_heavy(rng, 1200)
    q = rng.standard_normal((30, DIM)).astype(np.float32)
    sharded.add(x)
    one.add(x)
    exact = lumo.FlatIndex(DIM)
    exact.add(x)
    all_ids, all_dists = exact.batch_query(q, len(x))

    ids, dists = sharded.batch_query(q, 10)
    want_ids, want_dists = one.batch_query(q, 10)
    assert (dists <= want_dists).all()
    for row in range(len(q)):
        truth = dict(zip(all_ids[row], all_dists[row]))
        assert [truth[i] for i in ids[row]] == list(dists[row])

    sharded.k_factor = one.k_factor = 200
    assert sharded.k_factor == 200
    assert_like_one_index(sharded.batch_query(q, 10), one.batch_query(q, 10), True)
    sharded.close()


def test_caller_ids_and_id_errors_like_one_index(client):
    rng = np.random.default_rng(11)
    x = tie_heavy(rng, 300)
    ids = rng.integers(0, 100, size=300)  # duplicates, across shards
    one = lumo.FlatIndex(DIM)
    sharded = ShardedIndex(client, lumo.FlatIndex(DIM), 2)
    sharded.add(x[:0])  # an empty add decides nothing
    sharded.add(x[:100], ids=ids[:100])
    sharded.add(da.from_array(x[100:], chunks=64), ids=da.from_array(ids[100:], chunks=50))
    one.add(x, ids=ids)
    q = x[:10]
    assert_like_one_index(sharded.batch_query(q, 20), one.batch_query(q, 20), True)
    assert sharded.remove([3, 4, 5]) == one.remove([3, 4, 5])
    assert_like_one_index(sharded.batch_query(q, 20, allowed=range(50)),
                          one.batch_query(q, 20, allowed=range(50)), True)

    assigned = ShardedIndex(client, lumo.FlatIndex(DIM), 2)
    assigned.add(x[:10])
    cases = [
        (sharded, x[:2], None, ValueError, "ids are required: this index carries the caller's ids"),
        (assigned, x[:2], [1, 2], ValueError, "this index assigns its own ids"),
        (sharded, x[:2], [1, 2, 3], ValueError, "ids length does not match the number of rows"),
        (sharded, x[:2], [1, -2], ValueError, "ids must be >= 0"),
        (sharded, x[:2], np.array([1, 2], dtype=np.uint64) << np.uint64(63), ValueError,
         "ids must be >= 0"),
        (sharded, x[:2], [1.0, 2.0], TypeError, "ids must be integers"),
        (sharded, x[:2], [[1, 2]], ValueError, "ids must be a 1-D array"),
        (sharded, x[:2, :3], [1, 2], ValueError, "vector dimension does not match index dimension"),
        (sharded, da.from_array(x[:2, :3]), [1, 2], ValueError,
         "vector dimension does not match index dimension"),
        (sharded, da.from_array(x[:2]), [1, -2], ValueError, "ids must be >= 0"),
    ]
    for index, data, bad_ids, error, message in cases:
        size = len(index)
        with pytest.raises(error, match=f"^{message}$"):
            index.add(data, ids=bad_ids)
        assert len(index) == size
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        sharded.batch_query(x[:2, :3], 5)
    with pytest.raises(TypeError, match="ids must be integers"):
        sharded.query(x[0], 5, allowed=[0.5])
    for index in (sharded, assigned):
        index.close()
    with pytest.raises(RuntimeError, match="closed"):
        sharded.query(x[0], 5)


@pytest.mark.parametrize("make, message", [
    (lambda: lumo.IVFIndex(DIM, 100), "template must be trained"),
    (lambda: lumo.RefineIndex(lumo.IVFIndex(DIM, 100)), "template must be trained"),
    (lambda: _added(lumo.FlatIndex(DIM)), "template must be a new, empty index"),
    (lambda: _added(lumo.FlatIndex(DIM), remove=True), "template must be a new, empty index"),
])
def test_template_must_be_new_empty_and_trained(client, make, message):
    with pytest.raises(ValueError, match=message):
        ShardedIndex(client, make(), 2)


def _added(index, remove=False):
    index.add(np.ones((2, DIM), np.float32))
    if remove:
        index.remove([0, 1])
    return index


def test_a_failing_block_leaves_the_index_unchanged(client):
    rng = np.random.default_rng(2)
    x = rng.standard_normal((400, DIM)).astype(np.float32)
    sharded = ShardedIndex(client, lumo.FlatIndex(DIM), 2)
    sharded.add(x[:100])
    before = sharded.batch_query(x[:5], 10)

    def fail_on_third(block, block_info=None):
        if block_info[0]["chunk-location"][0] == 2:
            raise ArithmeticError("bad block")
        return block

    broken = da.from_array(x[100:], chunks=50).map_blocks(fail_on_third, dtype=np.float32)
    with pytest.raises(ArithmeticError, match="bad block"):
        sharded.add(broken)
    assert len(sharded) == 100
    assert_like_one_index(sharded.batch_query(x[:5], 10), before, True)
    # Unknown block sizes (a filtered array) are measured first; ids still
    # follow the rows' order.
    kept = da.from_array(x[100:], chunks=64)
    kept = kept[kept[:, 0] > 0]
    sharded.add(kept)
    one = lumo.FlatIndex(DIM)
    one.add(x[:100])
    one.add(x[100:][x[100:, 0] > 0])
    assert_like_one_index(sharded.batch_query(x[:5], 10), one.batch_query(x[:5], 10), True)
    sharded.close()


@pytest.mark.filterwarnings("ignore:Port 8787 is already in use")
def test_save_then_load_on_a_new_cluster(tmp_path):
    rng = np.random.default_rng(8)
    x = tie_heavy(rng, 900)
    q = rng.standard_normal((25, DIM)).astype(np.float32)
    template = trained(rng, pq=True)
    with start_cluster() as cluster, Client(cluster) as c:
        sharded = ShardedIndex(c, template, 3)
        sharded.add(x)
        sharded.remove(np.arange(0, 900, 7))
        sharded.nprobe = 6
        sharded.save(tmp_path)
        first = sorted(os.listdir(tmp_path))
        sharded.add(x[:30])
        sharded.save(tmp_path)  # a second save replaces the first's files
        want = sharded.batch_query(q, 10)
    assert sorted(os.listdir(tmp_path)) == sorted(
        [_manifest.MANIFEST, _files.LOCK] + [_manifest.shard_file(2, i) for i in range(3)])
    assert first == sorted([_manifest.MANIFEST, _files.LOCK]
                           + [_manifest.shard_file(1, i) for i in range(3)])
    # Each shard is a normal index file.
    shard = lumo.load(tmp_path / _manifest.shard_file(2, 0))
    assert isinstance(shard, lumo.IVFIndex) and shard.nprobe == 6
    with start_cluster() as cluster, Client(cluster) as c:
        loaded = ShardedIndex.load(c, tmp_path)
        assert (len(loaded), loaded.nprobe, loaded.shards) == (900 - 129 + 30, 6, 3)
        with pytest.raises(AttributeError, match="^ef_search: not an HNSW index$"):
            loaded.ef_search
        assert_like_one_index(loaded.batch_query(q, 10), want, True)
        loaded.add(x[:5])  # ids continue where the saved index left off
        assert loaded.query(x[0], 1, allowed=[930])[0].tolist() == [930]

        # A shard file that is not the one the manifest names is refused.
        path = tmp_path / _manifest.shard_file(2, 1)
        data = bytearray(path.read_bytes())
        data[-1] ^= 1
        path.write_bytes(bytes(data))
        held = sum(c.run(_shards_held).values())
        with pytest.raises(RuntimeError, match="^shard file does not match the manifest$"):
            ShardedIndex.load(c, tmp_path)
        assert sum(c.run(_shards_held).values()) == held  # the shards that loaded are freed
        loaded.close()
        assert sum(c.run(_shards_held).values()) == 0


def _shards_held():
    from lumo_dask import _worker

    return len(_worker._shards)


def _killer(client, address):
    pid = client.run(os.getpid, workers=[address])[address]
    return lambda: os.kill(pid, signal.SIGKILL)


def test_a_lost_shard_without_a_save_fails_every_query_by_name(client):
    rng = np.random.default_rng(4)
    x = rng.standard_normal((600, DIM)).astype(np.float32)
    sharded = ShardedIndex(client, lumo.FlatIndex(DIM), 4)
    sharded.add(x)
    victim = sharded.workers[1]
    held = [i for i, a in enumerate(sharded.workers) if a == victim]
    _killer(client, victim)()
    for _ in range(2):
        with pytest.raises(ShardsLostError) as info:
            sharded.batch_query(x[:3], 5)
        assert info.value.shards == tuple(held)
        assert str(info.value).endswith(", ".join(map(str, held)))
    with pytest.raises(ShardsLostError):
        sharded.add(x[:3])
    sharded.close()


def test_a_lost_shard_with_a_save_is_reloaded_even_mid_query(client, tmp_path):
    rng = np.random.default_rng(6)
    x = rng.standard_normal((100_000, DIM)).astype(np.float32)
    q = rng.standard_normal((2000, DIM)).astype(np.float32)
    sharded = ShardedIndex(client, lumo.FlatIndex(DIM), 4, step_seconds=0.01)
    sharded.add(x)
    sharded.remove(np.arange(0, len(x), 3))
    sharded.save(tmp_path)
    want = sharded.batch_query(q, 10)
    # Removing nothing keeps the saves valid.
    assert sharded.remove([10 ** 9]) == 0
    victim = sharded.workers[0]
    kill = _killer(client, victim)

    def kill_once_busy():
        while not client.processing(workers=[victim]).get(victim):
            pass
        kill()

    killer = threading.Thread(target=kill_once_busy)
    killer.start()
    got = sharded.batch_query(q, 10)
    killer.join()
    assert_like_one_index(got, want, True)
    assert victim not in sharded.workers
    assert_like_one_index(sharded.batch_query(q, 10), want, True)
    sharded.close()


@pytest.fixture
def victim(client):
    """A third worker, a process of its own without a nanny, for a test to kill:
    nothing restarts it (a nanny's restart after a kill now and then never
    brings the worker back), and the cluster's two workers stay as they are."""
    before = set(client.scheduler_info()["workers"])
    process = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", client.scheduler.address,
         "--no-nanny", "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client.wait_for_workers(len(before) + 1, timeout=60)
        (address,) = set(client.scheduler_info()["workers"]) - before
        yield address, process
    finally:
        process.kill()
        process.wait()


def _kill_on_first(client, monkeypatch, method, process):
    """Kills the process as the client first calls method: scatter (data sent
    to a worker that has just died) or gather (tasks done, their results lost
    with the worker before they are fetched)."""
    real = getattr(client, method)
    fired = []

    def hooked(*args, **kwargs):
        if not fired:
            fired.append(True)
            process.kill()
            process.wait()
        return real(*args, **kwargs)

    monkeypatch.setattr(client, method, hooked)
    return fired


@pytest.mark.parametrize("call, method", [
    ("add", "scatter"), ("add", "gather"), ("batch_query", "scatter"),
    ("batch_query", "gather"), ("save", "gather"), ("load", "gather"),
])
def test_a_worker_dying_at_any_step_of_a_call(client, victim, tmp_path, monkeypatch, call,
                                              method):
    """An add names its lost shards; a call that changes nothing reloads the
    saved shards and answers as before."""
    address, process = victim
    rng = np.random.default_rng(9)
    x = rng.standard_normal((20_000, DIM)).astype(np.float32)
    q = x[:2000]  # large enough to be scattered
    one = lumo.FlatIndex(DIM)
    one.add(x)
    want = one.batch_query(q, 5)
    sharded = ShardedIndex(client, lumo.FlatIndex(DIM), 3)  # one on each worker
    sharded.add(x)
    held = tuple(i for i, a in enumerate(sharded.workers) if a == address)
    assert held
    if call != "add":
        sharded.save(tmp_path)
    fired = _kill_on_first(client, monkeypatch, method, process)
    if call == "add":
        with pytest.raises(ShardsLostError) as info:
            sharded.add(x[:3000])
        assert info.value.shards == held
        with pytest.raises(ShardsLostError) as info:
            sharded.batch_query(q, 5)
        assert info.value.shards == held
    elif call == "batch_query":
        assert_like_one_index(sharded.batch_query(q, 5), want, True)
        assert address not in sharded.workers
    else:
        if call == "save":
            sharded.save(tmp_path)
        loaded = ShardedIndex.load(client, tmp_path)
        assert_like_one_index(loaded.batch_query(q, 5), want, True)
        assert address not in loaded.workers
        loaded.close()
    assert fired
    sharded.close()


def test_the_example_runs(client, capsys):
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sharded.py"
    runpy.run_path(str(example))["main"](client)
    assert "ShardedIndex of IVFIndex: 19995 vectors" in capsys.readouterr().out


# ---- the save directory, which others may write to ------------------------------

@contextlib.contextmanager
def _never_blocked_on(paths, seconds=20.0):
    """Turns a hang on one of these FIFOs into a failure: after seconds each is
    opened and closed, which ends a wait in open or read (and breaks a write),
    and the block fails."""
    released = []

    def release():
        released.append(True)
        for path in paths:
            with contextlib.suppress(OSError):
                os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK))

    timer = threading.Timer(seconds, release)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
    assert not released, "blocked on a FIFO"


PLANTS = {
    "symlink": lambda path, victim: os.symlink(victim, path),
    "hard link": lambda path, victim: os.link(victim, path),
    "fifo": lambda path, victim: os.mkfifo(path),
    "directory": lambda path, victim: os.mkdir(path),
}


@pytest.mark.parametrize("plant", PLANTS)
@pytest.mark.parametrize("name", [_manifest.MANIFEST + ".tmp", _manifest.MANIFEST])
def test_a_manifest_write_never_goes_through_a_planted_entry(tmp_path, plant, name):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    directory = tmp_path / "index"
    directory.mkdir()
    PLANTS[plant](directory / name, victim)
    with _never_blocked_on([directory / name]):
        if name == _manifest.MANIFEST and plant == "directory":
            with pytest.raises(IsADirectoryError):
                _manifest.write(str(directory), _valid_manifest())
        else:
            _manifest.write(str(directory), _valid_manifest())
            assert _manifest.read(str(directory)) == _valid_manifest()
    assert victim.read_bytes() == b"precious"
    # Nothing of the write's own is left; a planted directory is left alone.
    left = {_manifest.MANIFEST} | ({name} if plant == "directory" else set())
    assert set(os.listdir(directory)) == left


def test_a_manifest_write_keeps_the_old_permissions_and_fits_long_names(tmp_path):
    (tmp_path / _manifest.MANIFEST).write_bytes(b"old")
    os.chmod(tmp_path / _manifest.MANIFEST, 0o640)
    _manifest.write(str(tmp_path), _valid_manifest())
    assert os.stat(tmp_path / _manifest.MANIFEST).st_mode & 0o777 == 0o640
    # name + ".tmp" would pass the file system's 255 bytes: a fresh name that fits.
    name = "n" * 255
    _files.replace(str(tmp_path), name, b"data")
    assert (tmp_path / name).read_bytes() == b"data"
    assert sorted(os.listdir(tmp_path)) == sorted([_manifest.MANIFEST, name])


@pytest.fixture
def sticky_directory():
    """A world-writable sticky directory that other users can reach (the test's
    own tmp_path lies under one only its owner may enter)."""
    path = pathlib.Path(tempfile.mkdtemp())
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to own files as other users")
def test_a_temporary_name_held_by_another_user_is_left_alone(sticky_directory):
    """In a sticky directory no one can remove another user's manifest.json.tmp:
    the write goes to a fresh name instead of failing, and leaves that file be."""
    held = sticky_directory / (_manifest.MANIFEST + ".tmp")
    held.write_bytes(b"theirs")
    os.chown(held, 40001, 40001)
    # The module is imported as root (the interpreter may live where only root
    # can read), then the writer becomes a third user.
    code = ("import os, sys; from lumo_dask import _manifest;"
            " m = _manifest.parse(sys.stdin.buffer.read());"
            " os.setgid(40002); os.setuid(40002); _manifest.write(sys.argv[1], m)")
    subprocess.run([sys.executable, "-c", code, str(sticky_directory)],
                   input=_valid_manifest().to_bytes(), check=True, timeout=60)
    assert held.read_bytes() == b"theirs" and held.stat().st_uid == 40001
    assert _manifest.read(str(sticky_directory)) == _valid_manifest()
    assert (sticky_directory / _manifest.MANIFEST).stat().st_uid == 40002
    assert sorted(os.listdir(sticky_directory)) == sorted([_manifest.MANIFEST, held.name])


def test_save_goes_through_no_planted_entry(client, tmp_path):
    rng = np.random.default_rng(12)
    x = rng.standard_normal((500, DIM)).astype(np.float32)
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    directory = tmp_path / "index"
    directory.mkdir()
    os.symlink(victim, directory / (_manifest.MANIFEST + ".tmp"))
    os.mkfifo(directory / _files.LOCK)
    sharded = ShardedIndex(client, lumo.FlatIndex(DIM), 2)
    sharded.add(x)
    # A lock that is not a regular file cannot be taken: the save stops first.
    with pytest.raises(RuntimeError, match=f"^cannot lock {directory / _files.LOCK}: "
                                           "not a regular file$"):
        sharded.save(directory)
    assert sorted(os.listdir(directory)) == sorted([_files.LOCK, _manifest.MANIFEST + ".tmp"])
    os.unlink(directory / _files.LOCK)
    sharded.save(directory)
    # A directory under an old shard file's name cannot be cleaned away; the
    # save stands all the same.
    os.mkdir(directory / _manifest.shard_file(7, 0))
    os.mkfifo(directory / (_manifest.MANIFEST + ".tmp"))
    with _never_blocked_on([directory / (_manifest.MANIFEST + ".tmp")]):
        sharded.save(directory)
    assert victim.read_bytes() == b"precious"
    assert sorted(os.listdir(directory)) == sorted(
        [_manifest.MANIFEST, _files.LOCK, _manifest.shard_file(7, 0)]
        + [_manifest.shard_file(2, i) for i in range(2)])
    loaded = ShardedIndex.load(client, directory)
    assert_like_one_index(loaded.batch_query(x[:5], 5), sharded.batch_query(x[:5], 5), True)
    loaded.close()
    sharded.close()


@pytest.fixture(scope="module")
def saved_refine(client, tmp_path_factory):
    """A saved RefineIndex over IVF, in two shards, and its answers."""
    rng = np.random.default_rng(13)
    x = rng.standard_normal((600, DIM)).astype(np.float32)
    directory = tmp_path_factory.mktemp("refine")
    with ShardedIndex(client, lumo.RefineIndex(trained(rng), 2), 2) as sharded:
        sharded.add(x)
        sharded.save(directory)
        return directory, x[:5], sharded.batch_query(x[:5], 5)


def _edit_manifest(**changes):
    def edit(directory):
        path = directory / _manifest.MANIFEST
        path.write_bytes(_edited(json.loads(path.read_bytes()), **changes))
    return edit


def _replace_with(name, make):
    def edit(directory):
        moved = directory.parent / "moved"
        os.rename(directory / name, moved)
        make(directory / name, moved)
    return edit


MISMATCH = "shard file does not match the manifest"
SHARD = _manifest.shard_file(1, 1)


@pytest.mark.parametrize("edit, message", [
    # What the manifest says, checked against what the files hold.
    (_edit_manifest(settings={"k_factor": 2, "ef_search": 10}), MISMATCH),
    (_edit_manifest(settings={"k_factor": 2}), MISMATCH),
    (_edit_manifest(settings__nprobe=101), "corrupt manifest: invalid nprobe"),
    (_edit_manifest(kind="IVFIndex", settings={"nprobe": 8}), MISMATCH),
    (_edit_manifest(dim=1 << 40), MISMATCH),
    (_edit_manifest(metric="IP"), MISMATCH),
    (_edit_manifest(shards__1__count=299), MISMATCH),
    # Entries that are not regular files: never followed, never waited on.
    (_replace_with(_manifest.MANIFEST, lambda path, moved: os.mkfifo(path)),
     "corrupt manifest: not a regular file"),
    (_replace_with(_manifest.MANIFEST, lambda path, moved: os.symlink(moved, path)),
     "corrupt manifest: not a regular file"),
    (_replace_with(SHARD, lambda path, moved: os.mkfifo(path)), MISMATCH),
    (_replace_with(SHARD, lambda path, moved: os.symlink(moved, path)), MISMATCH),
])
def test_load_refuses_what_the_files_do_not_bear_out(client, saved_refine, tmp_path, edit,
                                                     message):
    saved, q, want = saved_refine
    directory = tmp_path / "copy"
    shutil.copytree(saved, directory)
    edit(directory)
    held = sum(client.run(_shards_held).values())
    with _never_blocked_on([directory / _manifest.MANIFEST, directory / SHARD]):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            ShardedIndex.load(client, directory)
    assert sum(client.run(_shards_held).values()) == held
    # The workers are free: the saved original loads and answers.
    with ShardedIndex.load(client, saved) as loaded:
        assert_like_one_index(loaded.batch_query(q, 5), want, True)


_SAVER = """
import sys
import numpy as np
import lumo
from distributed import Client
from lumo_dask import ShardedIndex

address, directory, rows, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
x = np.load(rows)
with Client(address) as client, ShardedIndex(client, lumo.FlatIndex(x.shape[1]), 2) as index:
    index.add(x)
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(rounds):
        index.save(directory)
"""


@pytest.mark.parametrize("other", ["thread", "process"])
def test_saves_into_one_directory_at_once_leave_one_of_them(client, tmp_path, other):
    """One index saves and loads the directory again and again while another
    index, in a thread or in another process, saves into it too: every load
    answers as one of the two indexes."""
    rng = np.random.default_rng(14)
    rows = {name: rng.standard_normal((2000, DIM)).astype(np.float32) for name in "ab"}
    q = rng.standard_normal((10, DIM)).astype(np.float32)
    answers = []
    for x in rows.values():
        one = lumo.FlatIndex(DIM)
        one.add(x)
        answers.append(one.batch_query(q, 5))
    directory = tmp_path / "index"
    rounds = 6
    ours = ShardedIndex(client, lumo.FlatIndex(DIM), 3)
    ours.add(rows["a"])
    if other == "thread":
        theirs = ShardedIndex(client, lumo.FlatIndex(DIM), 2)
        theirs.add(rows["b"])
        errors = []

        def save_theirs():
            try:
                for _ in range(rounds):
                    theirs.save(directory)
            except BaseException as e:
                errors.append(e)

        saver = threading.Thread(target=save_theirs)
        saver.start()

        def finish():
            saver.join()
            theirs.close()
            return not errors
    else:
        np.save(tmp_path / "b.npy", rows["b"])
        saver = subprocess.Popen(
            [sys.executable, "-c", _SAVER, client.scheduler.address, str(directory),
             str(tmp_path / "b.npy"), str(rounds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def finish():
            try:
                return saver.wait(timeout=120) == 0
            finally:
                saver.kill()
    try:
        if other == "process":
            assert saver.stdout.readline() == b"ready\n"
            saver.stdin.write(b"go\n")
            saver.stdin.flush()
        for _ in range(rounds):
            ours.save(directory)
            with ShardedIndex.load(client, directory) as loaded:
                got = loaded.batch_query(q, 5)
            assert any(all((g == w).all() for g, w in zip(got, want)) for want in answers)
    finally:
        finished = finish()
    assert finished
    with ShardedIndex.load(client, directory) as loaded:
        got = loaded.batch_query(q, 5)
    assert any(all((g == w).all() for g, w in zip(got, want)) for want in answers)
    ours.close()


# ---- the manifest, as untrusted input --------------------------------------------

def _valid_manifest():
    entries = tuple(_manifest.ShardEntry(_manifest.shard_file(3, i), 100 + i, "ab" * 32, 5)
                    for i in range(2))
    return _manifest.Manifest(3, "IVFIndex", 8, "Cosine", True, 12, {"nprobe": 4}, entries)


def _edited(doc=None, **changes):
    doc = json.loads(_valid_manifest().to_bytes()) if doc is None else doc
    for path, value in changes.items():
        target = doc
        *parents, last = path.split("__")
        for p in parents:
            target = target[int(p)] if isinstance(target, list) else target[p]
        if value is KeyError:
            del target[last]
        else:
            target[last] = value
    return json.dumps(doc).encode()


def test_manifest_round_trip_and_every_truncation_refused():
    data = _valid_manifest().to_bytes()
    assert _manifest.parse(data) == _valid_manifest()
    for end in range(len(data.rstrip())):
        with pytest.raises(RuntimeError, match="^corrupt manifest: "):
            _manifest.parse(data[:end])


@pytest.mark.parametrize("changes, message", [
    ({"format": "other"}, "corrupt manifest: invalid format"),
    ({"version": 2}, "unsupported manifest version"),
    ({"version": True}, "unsupported manifest version"),
    ({"generation": 0}, "corrupt manifest: invalid generation"),
    ({"kind": "HNSW"}, "corrupt manifest: invalid kind"),
    ({"kind": ["IVFIndex"]}, "corrupt manifest: invalid kind"),
    ({"dim": 0}, "corrupt manifest: invalid dim"),
    ({"dim": True}, "corrupt manifest: invalid dim"),
    ({"dim": 1.5}, "corrupt manifest: invalid dim"),
    ({"metric": "l1"}, "corrupt manifest: invalid metric"),
    ({"assigns_ids": 1}, "corrupt manifest: invalid assigns_ids"),
    ({"next_id": -1}, "corrupt manifest: invalid next_id"),
    ({"next_id": 1 << 63}, "corrupt manifest: invalid next_id"),
    ({"next_id": 3}, "corrupt manifest: invalid id state"),
    ({"assigns_ids": None}, "corrupt manifest: invalid id state"),
    ({"settings": {"nlist": 3}}, "corrupt manifest: invalid settings"),
    ({"settings__nprobe": 0}, "corrupt manifest: invalid nprobe"),
    ({"shards": []}, "corrupt manifest: invalid shards"),
    ({"shards": {}}, "corrupt manifest: invalid shards"),
    ({"shards__0__file": "../../etc/passwd"}, "corrupt manifest: invalid shard file name"),
    ({"shards__1__file": "g000003-shard00000.lumo"}, "corrupt manifest: invalid shard file name"),
    ({"shards__0__sha256": "AB" * 32}, "corrupt manifest: invalid sha256"),
    ({"shards__0__bytes": 0}, "corrupt manifest: invalid bytes"),
    ({"shards__0__count": -5}, "corrupt manifest: invalid count"),
    ({"shards__0__extra": 1}, "corrupt manifest: invalid shard"),
    ({"dim": KeyError}, "corrupt manifest: invalid fields"),
    ({"dim": (1 << 63) - 1}, "corrupt manifest: invalid dim"),
    ({"shards__0__count": (1 << 63) - 1}, "corrupt manifest: invalid count"),
    # Settings that the kind does not have, or lacks.
    ({"settings": {}}, "corrupt manifest: invalid settings"),
    ({"kind": "HNSWIndex"}, "corrupt manifest: invalid settings"),
    ({"kind": "HNSWIndex", "settings": {"ef_search": 4, "k_factor": 2}},
     "corrupt manifest: invalid settings"),
    ({"kind": "FlatIndex"}, "corrupt manifest: invalid settings"),
    ({"kind": "RefineIndex"}, "corrupt manifest: invalid settings"),
    ({"kind": "RefineIndex", "settings": {"k_factor": 2, "nprobe": 4, "ef_search": 4}},
     "corrupt manifest: invalid settings"),
])
def test_manifest_field_checks(changes, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        _manifest.parse(_edited(**changes))


def test_every_kind_saves_settings_its_manifest_may_hold():
    rng = np.random.default_rng(1)
    bases = [lumo.FlatIndex(DIM), trained(rng), lumo.HNSWIndex(DIM)]
    for index in bases + [lumo.RefineIndex(b, 2) for b in bases]:
        kind = type(index).__name__
        assert set(settings_of(index)) in _manifest.KIND_SETTINGS[kind], kind


def test_manifest_refuses_junk_and_oversize():
    for junk in (b"", b"\xff\xfe", b"[]", b"null", b"[" * 100_000, b"{" + b" " * 64):
        with pytest.raises(RuntimeError, match="^corrupt manifest: "):
            _manifest.parse(junk)
    with pytest.raises(RuntimeError, match="^corrupt manifest: too large$"):
        _manifest.parse(b" " * (_manifest.MAX_BYTES + 1))


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_manifest_mutations_are_read_or_refused(data):
    raw = bytearray(_valid_manifest().to_bytes())
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(raw) - 1))
        raw[at] = data.draw(st.integers(0, 255))
    try:
        _manifest.parse(bytes(raw))
    except RuntimeError as e:
        assert "manifest" in str(e)
