"""How a sharded index adds rows: split so that the shards stay the same size,
every block put on its shard's worker first, then added, so that a block
that fails to arrive leaves the index as it was."""
from __future__ import annotations

from typing import Any, Callable, Optional, Union, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

import lumo
from distributed import Future

from . import _worker
from ._placement import CLUSTER_ERRORS, GONE_ERRORS
from ._settings import ShardSettings

# Rows per piece when an add scatters a NumPy array to the workers.
_SCATTER_BYTES = 64 << 20
_INT64_MAX = np.iinfo(np.int64).max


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


def _is_dask_array(data: Any) -> bool:
    return type(data).__module__.startswith("dask.array")


class ShardAdds(ShardSettings):
    """The add of a ShardedIndex; the index sets the id state, its argument
    probe and its step length."""

    _lock: Any
    _probe: Union[lumo.FlatIndex, lumo.IVFIndex, lumo.HNSWIndex]  # checks arguments only
    _assigns_ids: Optional[bool]
    _next_id: int
    _step_seconds: float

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
