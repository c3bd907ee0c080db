"""What runs on the workers: each shard is a lumo index held in the worker
process, under a key of its own, and reached only through these functions.

The lumo module holds the interpreter lock through every call, so a long
call would stop the worker's event loop (heartbeats, transfers, other
clients' tasks). Every batch is therefore cut into calls that each take
about `step_seconds`, sized from the time the shard's previous calls took;
a batch answered in parts is bit for bit the batch answered whole.
"""
from __future__ import annotations

import hashlib
import os
import threading
import time
from typing import Any, Callable, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

import lumo
from distributed import get_worker

from . import _files

# Rows a shard's first call of a kind takes before its rate is known: one
# query or a few hundred adds cost milliseconds on any index this side of
# 10^8 vectors per shard.
_FIRST_QUERY_ROWS = 1
_FIRST_ADD_ROWS = 256
# A step grows at most this much over the last, so a rate measured on a
# cheap step cannot send a far too long one.
_MAX_GROWTH = 4
_BREATHER_SECONDS = 0.005
# Bytes per read while a shard file is hashed.
_READ_BYTES = 4 << 20
# Where an open descriptor can be opened again as a path.
_FD_DIR = "/proc/self/fd"


def _match_threads() -> None:
    """lumo's pool to the worker's thread count: the cores the cluster gave it
    (lumo's default, one per core, would have every worker of a machine use
    all of its cores). Outside a worker, lumo's setting stands."""
    try:
        nthreads = get_worker().state.nthreads
    except ValueError:
        return
    if lumo.num_threads() != nthreads:
        lumo.set_num_threads(nthreads)


class ShardMissing(Exception):
    """The worker does not hold the shard: it is a new process in the place of
    the one that did."""


class _Shard:
    def __init__(self, index: Any) -> None:
        self.index = index
        self.lock = threading.Lock()
        # Seconds per row of the last step of each kind.
        self.rates: dict[str, float] = {}


_shards: dict[str, _Shard] = {}
_shards_lock = threading.Lock()


def _get(key: str) -> _Shard:
    with _shards_lock:
        shard = _shards.get(key)
    if shard is None:
        raise ShardMissing(key)
    return shard


def _in_steps(shard: _Shard, kind: str, n: int, first: int, step_seconds: float,
              run: Callable[[int, int], None]) -> None:
    """run(start, stop) over [0, n) in consecutive steps of about step_seconds,
    with lumo on as many threads as the worker has."""
    _match_threads()
    start = 0
    rows = first
    rate = shard.rates.get(kind)
    if rate is not None:
        rows = max(1, int(step_seconds / rate)) if rate > 0 else n
    while start < n:
        stop = min(n, start + rows)
        began = time.perf_counter()
        run(start, stop)
        rate = (time.perf_counter() - began) / (stop - start)
        shard.rates[kind] = rate
        fit = int(step_seconds / rate) if rate > 0 else n
        rows = max(1, min(fit, rows * _MAX_GROWTH))
        start = stop
        if start < n:
            # The event loop answers a message in several passes, each needing
            # the interpreter lock: a pause lets it finish them, rather than
            # one pass per step.
            time.sleep(min(_BREATHER_SECONDS, step_seconds / 50))


def create(key: str, payload: bytes) -> int:
    index = lumo.loads(payload)
    with _shards_lock:
        _shards[key] = _Shard(index)
    return len(index)


def _mismatch() -> RuntimeError:
    return RuntimeError("shard file does not match the manifest")


def _identity(st: os.stat_result) -> tuple[int, ...]:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _hash(fd: int, size: int) -> str:
    """The SHA-256 of the file's size bytes from where fd stands; a file that
    ends before them or goes on after them does not match."""
    digest = hashlib.sha256()
    left = size
    while left > 0:
        chunk = os.read(fd, min(left, _READ_BYTES))
        if not chunk:
            raise _mismatch()
        digest.update(chunk)
        left -= len(chunk)
    if os.read(fd, 1):
        raise _mismatch()
    return digest.hexdigest()


def _load_checked(path: str, size: int, sha256: str) -> Any:
    """The index in path, which must be a regular file of the manifest's size
    and SHA-256. lumo reads the very file that was hashed (reopened through the
    descriptor, so that no rename in between can swap it), holding no second
    copy of a shard in memory; a file changed while it was read is refused."""
    try:
        fd = _files.open_regular(path)
    except _files.NotRegularFile:
        raise _mismatch() from None
    try:
        before = os.fstat(fd)
        if before.st_size != size or _hash(fd, size) != sha256:
            raise _mismatch()
        if os.path.isdir(_FD_DIR):
            index = lumo.load(f"{_FD_DIR}/{fd}")
        else:
            os.lseek(fd, 0, os.SEEK_SET)
            index = lumo.loads(_files.read_up_to(fd, size))
        if _identity(os.fstat(fd)) != _identity(before):
            raise _mismatch()
        return index
    finally:
        os.close(fd)


def load(key: str, path: str, size: int, sha256: str, kind: str, dim: int, metric: str,
         count: int, settings: dict[str, int]) -> int:
    """A shard from its file, which must be the bytes the manifest names and
    hold the index it describes, with the settings the manifest gives."""
    index = _load_checked(path, size, sha256)
    if (type(index).__name__ != kind or index.dim() != dim or index.metric.name != metric
            or len(index) != count or set(settings_of(index)) != set(settings)):
        raise _mismatch()
    shard = _Shard(index)
    for name, value in settings.items():
        try:
            _apply(index, name, value)
        except ValueError:
            raise RuntimeError(f"corrupt manifest: invalid {name}") from None
    with _shards_lock:
        _shards[key] = shard
    return len(index)


def drop(key: str) -> None:
    with _shards_lock:
        _shards.pop(key, None)


def add(key: str, blocks: Sequence[NDArray[np.float32]], ids: Sequence[Optional[Any]],
        step_seconds: float) -> int:
    """Adds the blocks in order; ids[i] is block i's ids (an int64 array) or the
    first of its consecutive ids (an int)."""
    shard = _get(key)
    with shard.lock:
        for block, block_ids in zip(blocks, ids):
            data = np.ascontiguousarray(block, dtype=np.float32)
            if isinstance(block_ids, (int, np.integer)):
                first = int(block_ids)
                values = np.arange(first, first + len(data), dtype=np.int64)
            else:
                values = np.ascontiguousarray(block_ids, dtype=np.int64)

            def run(start: int, stop: int) -> None:
                shard.index.add(data[start:stop], ids=values[start:stop])

            _in_steps(shard, "add", len(data), _FIRST_ADD_ROWS, step_seconds, run)
        return len(shard.index)


def remove(key: str, ids: NDArray[np.int64]) -> int:
    shard = _get(key)
    with shard.lock:
        return int(shard.index.remove(ids))


def batch_query(key: str, query: NDArray[np.float32], k: int,
                allowed: Optional[NDArray[np.int64]],
                step_seconds: float) -> tuple[NDArray[np.int64], NDArray[np.float32]]:
    shard = _get(key)
    ids = np.empty((len(query), k), dtype=np.int64)
    dists = np.empty((len(query), k), dtype=np.float32)

    def run(start: int, stop: int) -> None:
        ids[start:stop], dists[start:stop] = shard.index.batch_query(query[start:stop], k, allowed)

    with shard.lock:
        _in_steps(shard, "query", len(query), _FIRST_QUERY_ROWS, step_seconds, run)
    return ids, dists


def _apply(index: Any, name: str, value: int) -> None:
    target: Any = index.base if isinstance(index, lumo.RefineIndex) else index
    if name == "nprobe":
        target.nprobe = value
    elif name == "ef_search":
        target.ef_search = value
    elif name == "k_factor":
        index.k_factor = value
    else:
        raise ValueError("unknown setting")


def apply(key: str, name: str, value: int) -> None:
    shard = _get(key)
    with shard.lock:
        _apply(shard.index, name, value)


def save(key: str, path: str) -> tuple[int, str]:
    """Saves the shard to path (atomically, as every lumo save) and returns the
    file's size and SHA-256, read back from the file itself."""
    shard = _get(key)
    with shard.lock:
        shard.index.save(path)
    try:
        fd = _files.open_regular(path)
    except _files.NotRegularFile:
        raise RuntimeError(f"cannot open {path} for reading") from None
    try:
        size = os.fstat(fd).st_size
        return size, _hash(fd, size)
    finally:
        os.close(fd)


def settings_of(index: object) -> dict[str, int]:
    """The settings a shard of this kind has, with the index's values."""
    if isinstance(index, lumo.RefineIndex):
        return {"k_factor": index.k_factor, **settings_of(index.base)}
    if isinstance(index, lumo.IVFIndex):
        return {"nprobe": index.nprobe}
    if isinstance(index, lumo.HNSWIndex):
        return {"ef_search": index.ef_search}
    return {}


def memory() -> int:
    """Resident bytes of this worker process."""
    import psutil  # type: ignore[import-untyped]  # a dependency of distributed

    return int(psutil.Process().memory_info().rss)
