"""The caller's ids, removal and filtered search through the Python API (the
C++ tests check the results against freshly built indexes)."""
import numpy as np
import pytest

import lumo

DIM = 4


def kinds(rows):
    """One empty index of every kind (IVF kinds trained on rows)."""
    def ivf(pq):
        index = lumo.IVFIndex(DIM, 100, 100)
        if pq:
            index.enable_pq(2, 8)
        index.train(rows, max_iters=2, seed=1)
        return index
    return {
        "flat": lumo.FlatIndex(DIM),
        "ivf": ivf(False),
        "ivfpq": ivf(True),
        "refine": lumo.RefineIndex(lumo.FlatIndex(DIM), 2),
        "refine_ivf": lumo.RefineIndex(ivf(True), 3),
        "hnsw": lumo.HNSWIndex(DIM, 4, 20, 20, seed=1),
        "refine_hnsw": lumo.RefineIndex(lumo.HNSWIndex(DIM, 4, 20, 20, seed=2), 2),
    }


@pytest.fixture
def rows(rng):
    return rng.standard_normal((300, DIM)).astype(np.float32)


@pytest.mark.parametrize("ids", [[7, 3, 3, 9], np.array([7, 3, 3, 9], np.int32),
                                 np.array([7, 3, 3, 9], np.uint64), (7, 3, 3, 9)])
def test_the_callers_ids_come_back_in_every_kind(rows, ids):
    for name, index in kinds(rows).items():
        index.add(rows[:4], ids=ids)
        found, _ = index.query(rows[1], 4)
        assert sorted(found.tolist()) == [3, 3, 7, 9], name  # both copies of id 3
        assert index.query(rows[3], 1)[0].tolist() == [9], name


def test_add_refuses_wrong_ids_and_adds_nothing(rows):
    for name, index in kinds(rows).items():
        index.add(rows[:2], ids=[1, 2])
        cases = [
            (lambda: index.add(rows[:2]), ValueError, "ids are required: this index carries the caller's ids"),
            (lambda: index.add(rows[:2], ids=[1]), ValueError, "ids length does not match the number of rows"),
            (lambda: index.add(rows[:2], ids=[1, -4]), ValueError, "ids must be >= 0"),
            (lambda: index.add(rows[:1], ids=[[1]]), ValueError, "ids must be a 1-D array"),
            (lambda: index.add(rows[:1], ids=[1.5]), TypeError, "ids must be integers"),
            (lambda: index.add(rows[:1], ids=np.array([2**63], np.uint64)), ValueError, "ids must be >= 0"),
        ]
        for call, error, message in cases:
            with pytest.raises(error, match=message):
                call()
        assert index.size() == 2, name
    assigned = lumo.FlatIndex(DIM)
    assigned.add(rows[:2])
    with pytest.raises(ValueError, match="this index assigns its own ids"):
        assigned.add(rows[:2], ids=[5, 6])
    assert assigned.size() == 2


def test_removal_counts_never_reuses_ids_and_frees_the_rows(rows):
    for name, index in kinds(rows).items():
        index.add(rows[:10])
        assert index.remove([2, 5, 5, 77, -1]) == 2, name
        assert index.remove([2]) == 0, name
        assert index.size() == 8, name
        index.add(rows[10:12])
        ids, _ = index.query(rows[11], 1)
        assert ids.tolist() == [11], name  # continues after the highest ever assigned
        all_ids, _ = index.query(rows[0], 100)
        assert sorted(all_ids.tolist()) == [0, 1, 3, 4, 6, 7, 8, 9, 10, 11], name


def test_allowed_restricts_every_query_and_pads_batches(rows):
    queries = rows[:3]
    for name, index in kinds(rows).items():
        index.add(rows[:50], ids=np.arange(100, 150))
        ids, dist = index.query(queries[0], 5, allowed=[101, 120, 140, 999])
        assert set(ids.tolist()) <= {101, 120, 140}, name
        assert len(ids) == 3 and np.all(np.diff(dist) >= 0), name
        ids, dist = index.batch_query(queries, 5, allowed=np.array([120]))
        assert ids.tolist() == [[120, -1, -1, -1, -1]] * 3, name
        assert np.isinf(dist[:, 1:]).all(), name
        ids, dist = index.batch_query(queries, 4, allowed=[])
        assert (ids == -1).all() and np.isinf(dist).all(), name
        assert index.query(queries[0], 4, allowed=[7])[0].size == 0, name
        # allowed=None is the unfiltered query.
        np.testing.assert_array_equal(index.batch_query(queries, 4, allowed=None)[0],
                                      index.batch_query(queries, 4)[0])


def test_ids_and_removals_survive_save_and_load(rows, tmp_path):
    queries = rows[:8]
    for name, index in kinds(rows).items():
        for with_ids in (False, True):
            if with_ids:
                index = kinds(rows)[name]
                index.add(rows[:60], ids=(np.arange(60) * 7) % 23)
            else:
                index = kinds(rows)[name]
                index.add(rows[:60])
            index.remove([3, 4, 20])
            path = tmp_path / f"{name}{with_ids}.lumo"
            index.save(path)
            loaded = lumo.load(path)
            assert type(loaded) is type(index) and loaded.size() == index.size()
            for allowed in (None, [0, 1, 2, 5, 6, 21, 22]):
                a = index.batch_query(queries, 10, allowed=allowed)
                b = loaded.batch_query(queries, 10, allowed=allowed)
                np.testing.assert_array_equal(a[0], b[0])
                np.testing.assert_array_equal(a[1], b[1])
            loaded.save(tmp_path / "again.lumo")
            assert (tmp_path / "again.lumo").read_bytes() == path.read_bytes(), name


def test_an_index_without_ids_or_removals_saves_version_1(rows, tmp_path):
    for name, index in kinds(rows).items():
        index.add(rows[:5])
        index.query(rows[0], 2, allowed=[1])
        index.save(tmp_path / name)
        assert (tmp_path / name).read_bytes()[4:8] == b"\x01\x00\x00\x00", name
        index.remove([4])
        index.save(tmp_path / name)
        assert (tmp_path / name).read_bytes()[4:8] == b"\x01\x00\x01\x00", name
