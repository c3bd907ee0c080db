"""lumo indexes sharded over the workers of a Dask distributed cluster.

A ShardedIndex splits its vectors across shards, each a lumo index of the
template's kind held in a worker process; a query goes to every shard and
their top-k lists are merged by (distance, id), so the answer is the one a
single index over all the vectors gives.
"""
from __future__ import annotations

import contextlib
import os
import threading
from typing import Any, Callable, Optional, Sequence, Union, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

import lumo
from distributed import Client, Future

from . import _files, _manifest, _worker
from ._manifest import Manifest, ShardEntry
from ._placement import CLUSTER_ERRORS, GONE_ERRORS, ShardsLostError
from ._settings import ShardSettings, settings_of

__all__ = ["ShardedIndex", "ShardsLostError"]

# How long one call of the lumo module may hold a worker's interpreter lock.
STEP_SECONDS = 0.25
# Rows per piece when an add scatters a NumPy array to the workers.
_SCATTER_BYTES = 64 << 20
_INT64_MAX = np.iinfo(np.int64).max

Index = Union[lumo.FlatIndex, lumo.IVFIndex, lumo.RefineIndex, lumo.HNSWIndex]


def _as_ids(obj: ArrayLike) -> NDArray[np.int64]:
    """The ids of obj as an int64 array, with the errors lumo gives for them."""
    arr = np.asarray(obj)
    if arr.ndim != 1:
        raise ValueError("ids must be a 1-D array")
    if arr.size == 0:
        return np.empty(0, dtype=np.int64)
    if arr.dtype.kind not in "iu":
        raise TypeError("ids must be integers")
    if arr.dtype.kind == "u" and int(arr.max()) > _INT64_MAX:
        raise ValueError("ids must be >= 0")
    return np.ascontiguousarray(arr, dtype=np.int64)


def _has_id_history(index: Index) -> bool:
    # Bit 0 of the file version: the index carries the caller's ids or has had
    # vectors removed.
    version = int.from_bytes(index.to_bytes()[4:8], "little")
    return version >> 16 == 1 and bool(version & 1)


def _trained(index: Index) -> bool:
    if isinstance(index, lumo.RefineIndex):
        return _trained(index.base)
    return not isinstance(index, lumo.IVFIndex) or index.is_trained


def _merge(parts: Sequence[tuple[NDArray[np.int64], NDArray[np.float32]]],
           k: int) -> tuple[NDArray[np.int64], NDArray[np.float32]]:
    """The k smallest (distance, id) of each row over the shards' lists; the
    padding (-1, inf) sorts after every real entry."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1)
    order = np.lexsort((np.where(ids < 0, _INT64_MAX, ids), ids < 0, dists), axis=1)[:, :k]
    return np.take_along_axis(ids, order, 1), np.take_along_axis(dists, order, 1)


def _is_dask_array(data: Any) -> bool:
    return type(data).__module__.startswith("dask.array")


class ShardedIndex(ShardSettings):
    """A lumo index split into shards held on a Dask cluster's workers.

    ShardedIndex(client, template, shards): every shard starts as a copy of
    template, an empty index of any kind (an IVF index trained, so that every
    shard shares its centroids and codebook). Ids are global: the index assigns
    them from 0 in insertion order, or carries the caller's, as one index
    would. Queries go to every shard; results are ordered by (distance, id).
    """

    _settings: dict[str, int]

    def __init__(self, client: Client, template: Index, shards: int, *,
                 step_seconds: float = STEP_SECONDS) -> None:
        if not isinstance(template, (lumo.FlatIndex, lumo.IVFIndex, lumo.RefineIndex, lumo.HNSWIndex)):
            raise TypeError("template must be a lumo index")
        if type(shards) is not int or shards < 1:
            raise ValueError("shards must be a positive integer")
        if len(template) != 0 or _has_id_history(template):
            raise ValueError("template must be a new, empty index")
        if not _trained(template):
            raise ValueError("template must be trained")
        self._init(client, type(template).__name__, template.dim(), template.metric.name,
                   step_seconds)
        self._assigns_ids: Optional[bool] = None
        self._next_id = 0
        payload = template.to_bytes()
        workers = self._workers()
        addresses = sorted(workers)
        if not addresses:
            raise RuntimeError("the cluster has no workers")
        self._shards = [self._new_shard(addresses[i % len(addresses)], workers)
                        for i in range(shards)]
        self._settings = settings_of(template)
        self._place(lambda i: (_worker.create, self._shards[i].key, payload), restore=False)

    def _place(self, call: Callable[[int], tuple[Any, ...]], *, restore: bool) -> None:
        """Creates every shard on its worker; if any fails, frees the others."""
        try:
            self._run(range(len(self._shards)), call, restore=restore)
        except BaseException:
            self.close()
            raise

    def _init(self, client: Client, kind: str, dim: int, metric: str, step_seconds: float) -> None:
        self._client = client
        self._kind = kind
        self._dim = dim
        self._metric = metric
        self._step_seconds = step_seconds
        self._settings = {}
        self._lock = threading.RLock()
        self._closed = False
        # Reserves nothing, whatever the dimension: it only checks arguments.
        options = lumo.IndexOptions()
        options.capacity = 0
        self._probe = lumo.make_index(lumo.IndexType.Flat, dim, options)

    # ---- the index interface ----------------------------------------------------

    def dim(self) -> int:
        return self._dim

    def size(self) -> int:
        return sum(s.size for s in self._shards)

    def __len__(self) -> int:
        return self.size()

    @property
    def metric(self) -> lumo.Metric:
        return lumo.Metric.__members__[self._metric]

    @property
    def shards(self) -> int:
        return len(self._shards)

    @property
    def workers(self) -> list[str]:
        """The address of the worker holding each shard."""
        return [s.address for s in self._shards]

    def __repr__(self) -> str:
        return (f"<lumo_dask.ShardedIndex of {self._kind}: {self.size()} vectors, dim "
                f"{self._dim}, metric {self._metric}, {len(self._shards)} shards>")

    def add(self, data: Any, ids: Optional[ArrayLike] = None) -> None:
        """Adds the rows of data, a NumPy array or a dask.array (whose blocks go to
        the workers without passing through this process), as a single index's
        add would: ids continue from the last id assigned, or are the caller's.
        The rows are split across the shards so that they stay the same size."""
        with self._lock:
            self._check_open()
            if _is_dask_array(data):
                self._add_dask(data, ids)
            else:
                self._add_numpy(data, ids)

    def _check_ids(self, n: int, ids: Optional[ArrayLike]) -> Optional[NDArray[np.int64]]:
        if ids is None:
            if self._assigns_ids is False and n > 0:
                raise ValueError("ids are required: this index carries the caller's ids")
            return None
        if self._assigns_ids is True:
            raise ValueError("this index assigns its own ids")
        values = _as_ids(ids)
        if len(values) != n:
            raise ValueError("ids length does not match the number of rows")
        if (values < 0).any():
            raise ValueError("ids must be >= 0")
        return values

    def _add_numpy(self, data: Any, ids: Optional[ArrayLike]) -> None:
        if isinstance(data, np.ndarray) and data.ndim == 2 and data.shape[1] == self._dim:
            data = np.ascontiguousarray(data, dtype=np.float32)
        self._probe.add(data[:0])  # lumo's own checks and messages for data
        n = len(data)
        values = self._check_ids(n, ids)
        if n == 0:
            return
        step = max(1, _SCATTER_BYTES // (4 * self._dim))

        def stage() -> tuple[dict[int, list[Future[Any]]], dict[int, list[Any]]]:
            blocks: dict[int, list[Future[Any]]] = {}
            block_ids: dict[int, list[Any]] = {}
            for i, start, stop in self._level(n):
                ranges = [(a, min(stop, a + step)) for a in range(start, stop, step)]
                blocks[i] = self._client.scatter([data[a:b] for a, b in ranges],
                                                 workers=[self._shards[i].address], hash=False)
                block_ids[i] = [values[a:b] if values is not None else self._next_id + a
                                for a, b in ranges]
            return blocks, block_ids

        self._stage_and_commit(stage, n, values is not None)

    def _level(self, n: int) -> list[tuple[int, int, int]]:
        """(shard, start, stop): consecutive row ranges of [0, n), sized so that
        the shards end as nearly equal in size as whole rows allow."""
        sizes = [s.size for s in self._shards]
        base, extra = divmod(sum(sizes) + n, len(sizes))
        want = [max(0, base + (i < extra) - size) for i, size in enumerate(sizes)]
        # Shards already above the level take nothing, so the rest may ask for
        # more than n: the last ones give way.
        surplus = sum(want) - n
        for i in reversed(range(len(want))):
            cut = min(surplus, want[i])
            want[i] -= cut
            surplus -= cut
        ranges, start = [], 0
        for i, w in enumerate(want):
            if w:
                ranges.append((i, start, start + w))
                start += w
        return ranges

    def _stage_and_commit(self, stage: Callable[[], tuple[dict[int, list[Future[Any]]],
                                                         dict[int, list[Any]]]],
                          n: int, caller_ids: bool) -> None:
        """Puts every block of an add on its shard's worker, then adds them. A
        block that fails to arrive leaves the index as it was; a worker that
        dies before the adds start has its shards restored (or ShardsLostError)
        and the blocks placed again."""
        everything = range(len(self._shards))
        while True:
            self._recover(set(everything))
            try:
                blocks, block_ids = stage()
            except CLUSTER_ERRORS as e:
                # A scatter to a worker that died: its shards are lost.
                self._mark_lost(self._lost_or_raise(e, everything))
                continue
            lost = self._wait(blocks)
            for i, futures in blocks.items():
                for future in futures:
                    if i in lost or future.status == "finished":
                        continue
                    try:
                        future.result()  # raises the block's own error
                    except GONE_ERRORS as e:
                        lost |= self._lost_or_raise(e, [i])
            if lost:
                self._mark_lost(lost)
                continue
            break
        # A shard changed by this call no longer matches its save: lost from here
        # on, it cannot be restored.
        for i in blocks:
            self._shards[i].saved = None
        sizes = self._run(blocks, lambda i: (_worker.add, self._shards[i].key, blocks[i],
                                             block_ids[i], self._step_seconds), restore=False)
        for i, size in sizes.items():
            self._shards[i].size = size
        if self._assigns_ids is None:
            self._assigns_ids = not caller_ids
        if not caller_ids:
            self._next_id += n

    def _add_dask(self, data: Any, ids: Optional[ArrayLike]) -> None:
        if data.ndim != 2 or data.shape[1] != self._dim:
            raise ValueError("vector dimension does not match index dimension")
        if np.dtype(data.dtype).kind not in "biuf":
            raise TypeError("data must be a numeric array")
        data = data.astype(np.float32).rechunk({1: -1})
        if any(np.isnan(c) for c in data.chunks[0]):
            data = data.compute_chunk_sizes()
        counts = [int(c) for c in data.chunks[0]]
        n = sum(counts)
        if ids is not None and _is_dask_array(ids):
            ids = cast(Any, ids).compute()  # 8 bytes a row, checked here before any shard changes
        values = self._check_ids(n, ids)
        if n == 0:
            return
        starts = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64).tolist()
        delayed = data.to_delayed().ravel()

        def stage() -> tuple[dict[int, list[Future[Any]]], dict[int, list[Any]]]:
            # Each block to the smallest shard so far, the lowest-numbered on a tie.
            sizes = [s.size for s in self._shards]
            chosen: dict[int, list[int]] = {}
            for b, count in enumerate(counts):
                if count:
                    i = min(range(len(sizes)), key=lambda j: sizes[j])
                    chosen.setdefault(i, []).append(b)
                    sizes[i] += count
            blocks = {i: self._client.compute([delayed[b] for b in bs],
                                              workers=[self._shards[i].address])
                      for i, bs in chosen.items()}
            block_ids = {i: [values[starts[b]:starts[b + 1]] if values is not None
                             else self._next_id + starts[b] for b in bs]
                         for i, bs in chosen.items()}
            return blocks, block_ids

        self._stage_and_commit(stage, n, values is not None)

    def remove(self, ids: ArrayLike) -> int:
        """Removes every vector whose id is in ids, from every shard; returns how
        many were removed."""
        with self._lock:
            self._check_open()
            values = _as_ids(ids)
            if len(values) == 0 or self.size() == 0:
                return 0
            holding = [i for i, s in enumerate(self._shards) if s.size > 0]
            # A shard keeps its save only if it reports no removal.
            saved = {i: self._shards[i].saved for i in holding}
            for i in holding:
                self._shards[i].saved = None
            results = self._run(holding, lambda i: (_worker.remove, self._shards[i].key, values),
                                restore=False)
            for i, removed in results.items():
                self._shards[i].size -= removed
                if removed == 0:
                    self._shards[i].saved = saved[i]
            return sum(results.values())

    def batch_query(self, query: Any, k: int, allowed: Optional[ArrayLike] = None
                    ) -> tuple[NDArray[np.int64], NDArray[np.float32]]:
        """The k nearest stored vectors to each row of query, over every shard:
        (ids, distances) of shape (num_queries, k), ascending by (distance, id),
        padded with -1 / inf."""
        with self._lock:
            self._check_open()
            if isinstance(query, np.ndarray) and query.ndim == 2 and query.shape[1] == self._dim:
                query = np.ascontiguousarray(query, dtype=np.float32)
            self._probe.batch_query(query[:0], k, allowed)  # lumo's checks and messages
            mask = None if allowed is None else _as_ids(allowed)
            if len(query) == 0 or k == 0:
                return (np.full((len(query), k), -1, dtype=np.int64),
                        np.full((len(query), k), np.inf, dtype=np.float32))
            copies: dict[int, Any] = {}

            def send(shards: list[int]) -> None:
                # A large batch goes to each worker once, not once per shard,
                # and before the calls start: a worker fetching it from another
                # would wait for that one's lumo step to end. One copy per
                # worker rather than a broadcast, in which the scheduler tries
                # a worker that died for ever. Sent again each round, as a copy
                # may have died with its worker.
                if query.nbytes <= 1 << 16:
                    return
                addresses = sorted({self._shards[i].address for i in shards})
                futures = self._client.scatter([query] * len(addresses), workers=addresses,
                                               hash=False)
                where = self._client.who_has(futures)
                held = {a: f for f in futures for a in where.get(f.key, ())}
                copies.update({i: held.get(self._shards[i].address, futures[0])
                               for i in shards})

            parts = self._run(range(len(self._shards)),
                              lambda i: (_worker.batch_query, self._shards[i].key,
                                         copies.get(i, query), k, mask, self._step_seconds),
                              restore=True, prepare=send)
            return _merge([parts[i] for i in range(len(self._shards))], k)

    def query(self, query: Any, k: int, allowed: Optional[ArrayLike] = None
              ) -> tuple[NDArray[np.int64], NDArray[np.float32]]:
        """The k nearest stored vectors to a (dim,) vector over every shard: 1-D
        (ids, distances), ascending by (distance, id), shorter than k when fewer
        vectors qualify."""
        if isinstance(query, np.ndarray) and query.ndim == 1:
            query = np.ascontiguousarray(query, dtype=np.float32)
        self._probe.query(query, 0)  # lumo's checks and messages
        ids, dists = self.batch_query(query[None, :], k, allowed)
        found = ids[0] >= 0
        return ids[0][found], dists[0][found]

    # ---- files ------------------------------------------------------------------

    def save(self, directory: Union[str, os.PathLike[str]]) -> None:
        """Writes one lumo file per shard (each opens with lumo.load) and a
        manifest, into directory, which the workers must see at the same path.
        The manifest is replaced last and atomically: until then the directory
        holds the previous save intact."""
        with self._lock:
            self._check_open()
            directory = os.path.abspath(os.fspath(directory))
            os.makedirs(directory, exist_ok=True)
            # Saves into one directory, from any process, run one at a time: two
            # at once would write one generation's files over each other's.
            with _files.locked(directory, exclusive=True):
                self._save_locked(directory)

    def _save_locked(self, directory: str) -> None:
        generation = 1
        try:
            generation = _manifest.read(directory).generation % 999_999 + 1
        except (OSError, RuntimeError):
            pass
        paths = [os.path.join(directory, _manifest.shard_file(generation, i))
                 for i in range(len(self._shards))]
        results = self._run(range(len(self._shards)),
                            lambda i: (_worker.save, self._shards[i].key, paths[i]),
                            restore=True)
        entries = tuple(ShardEntry(os.path.basename(paths[i]), results[i][0], results[i][1],
                                   self._shards[i].size) for i in range(len(self._shards)))
        _manifest.write(directory, Manifest(
            generation, self._kind, self._dim, self._metric, self._assigns_ids,
            self._next_id, dict(self._settings), entries))
        for i, shard in enumerate(self._shards):
            shard.saved = (paths[i], entries[i])
        kept = {e.file for e in entries}
        for name in os.listdir(directory):
            if _manifest.is_shard_file(name) and name not in kept:
                # The new save is in place: an old entry that cannot go (a
                # directory planted under a shard file's name) is left.
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(directory, name))

    @classmethod
    def load(cls, client: Client, directory: Union[str, os.PathLike[str]], *,
             step_seconds: float = STEP_SECONDS) -> "ShardedIndex":
        """The index saved in directory, its shards placed on the cluster's workers
        again; every shard file is checked against the manifest's size and
        SHA-256 before it is read."""
        directory = os.path.abspath(os.fspath(directory))
        # A save into the directory meanwhile would delete the files read.
        with _files.locked(directory, exclusive=False):
            return cls._load_locked(client, directory, step_seconds)

    @classmethod
    def _load_locked(cls, client: Client, directory: str, step_seconds: float
                     ) -> "ShardedIndex":
        manifest = _manifest.read(directory)
        self = cls.__new__(cls)
        self._init(client, manifest.kind, manifest.dim, manifest.metric, step_seconds)
        self._assigns_ids = manifest.assigns_ids
        self._next_id = manifest.next_id
        self._settings = dict(manifest.settings)
        workers = self._workers()
        addresses = sorted(workers)
        if not addresses:
            raise RuntimeError("the cluster has no workers")
        self._shards = []
        for i, entry in enumerate(manifest.shards):
            shard = self._new_shard(addresses[i % len(addresses)], workers)
            shard.size = entry.count
            shard.saved = (os.path.join(directory, entry.file), entry)
            self._shards.append(shard)
        self._place(self._load_call, restore=True)
        return self

    def close(self) -> None:
        """Frees the shards on the workers; the index cannot be used afterwards."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            # A dead worker's shards went with it; _wait notices and moves on.
            self._wait({i: [self._submit(i, _worker.drop, s.key)]
                        for i, s in enumerate(self._shards) if not s.lost})

    def __enter__(self) -> "ShardedIndex":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

