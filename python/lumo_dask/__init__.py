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
from typing import Any, Callable, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

import lumo
from distributed import Client

from . import _files, _manifest, _worker
from ._manifest import Manifest, ShardEntry
from ._adding import ShardAdds, _as_ids
from ._placement import ShardsLostError
from ._settings import settings_of

__all__ = ["ShardedIndex", "ShardsLostError"]

# How long one call of the lumo module may hold a worker's interpreter lock.
STEP_SECONDS = 0.25
_INT64_MAX = np.iinfo(np.int64).max

Index = Union[lumo.FlatIndex, lumo.IVFIndex, lumo.RefineIndex, lumo.HNSWIndex]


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


class ShardedIndex(ShardAdds):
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

