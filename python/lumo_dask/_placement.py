"""Where a sharded index's shards live and how a call reaches them: each shard
held by one worker process, a call run on every shard's worker at once, and
a shard whose worker died either reloaded from its last save on a live
worker or reported lost, never silently missing from an answer."""
from __future__ import annotations

import asyncio
import concurrent.futures
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence

from distributed import Client, Future, KilledWorker

from . import _worker
from ._manifest import ShardEntry

# How often a waiting client checks that the shards' workers are alive.
_POLL_SECONDS = 0.2
# How long a call to the cluster that failed as a dead worker's calls fail
# waits for the scheduler to report the death before its error is raised.
_GRACE_SECONDS = 10.0
# Rounds a call may be sent again after its tasks were cancelled on live workers.
_RETRIES = 5
# What a future of a worker that died raises: cancelled with the data the
# worker held, or given up by the scheduler after its workers kept dying.
GONE_ERRORS = (asyncio.CancelledError, concurrent.futures.CancelledError, KilledWorker)
# What a call of the client raises when a worker it reaches dies: those, a
# closed or refused connection, a scatter to an address the scheduler has
# dropped (KeyError).
CLUSTER_ERRORS = (OSError, KeyError, asyncio.TimeoutError) + GONE_ERRORS


class ShardsLostError(RuntimeError):
    """Shards whose workers died and that cannot be restored from a save: they
    changed since their last save, or never had one."""

    def __init__(self, shards: Sequence[int]) -> None:
        self.shards = tuple(sorted(shards))
        super().__init__("shards lost with their workers and changed since their last save: "
                         + ", ".join(str(s) for s in self.shards))


@dataclass
class _Shard:
    key: str
    address: str
    worker_id: str
    size: int = 0
    # The file the shard's current state can be read back from, if any.
    saved: Optional[tuple[str, ShardEntry]] = None
    lost: bool = False


class ShardCalls:
    """The shards of a ShardedIndex and the calls that reach them; the index
    sets these attributes."""

    _client: Client
    _shards: list[_Shard]
    _kind: str
    _dim: int
    _metric: str
    _settings: dict[str, int]
    _closed: bool

    def _workers(self) -> dict[str, str]:
        """Address -> worker id of the cluster's live workers."""
        info = self._client.scheduler_info(n_workers=-1)["workers"]
        return {address: str(w["id"]) for address, w in info.items()}

    def _new_shard(self, address: str, workers: dict[str, str]) -> _Shard:
        return _Shard(key=f"lumo-shard-{uuid.uuid4().hex}", address=address,
                      worker_id=workers[address])

    def _dead(self, shards: Any) -> set[int]:
        workers = self._workers()
        return {i for i in shards
                if workers.get(self._shards[i].address) != self._shards[i].worker_id}

    def _submit(self, i: int, fn: Callable[..., Any], *args: Any) -> Future[Any]:
        return self._client.submit(fn, *args, workers=[self._shards[i].address],
                                   allow_other_workers=False, pure=False)

    def _wait(self, futures: dict[int, list[Future[Any]]]) -> set[int]:
        """Waits for every future, each on its shard's worker; returns the shards
        whose workers died first (their futures cancelled)."""
        # Woken by the futures themselves: a timed-out distributed.wait raises,
        # and its traceback would hold these frames, and the blocks they
        # reference, until the cyclic collector runs.
        changed = threading.Event()
        for fs in futures.values():
            for f in fs:
                f.add_done_callback(lambda _: changed.set())
        waiting = {i: fs for i, fs in futures.items() if fs}
        lost: set[int] = set()
        while True:
            waiting = {i: fs for i, fs in waiting.items() if not all(f.done() for f in fs)}
            if not waiting:
                return lost
            if changed.wait(_POLL_SECONDS):
                changed.clear()
                continue
            for i in self._dead(waiting):
                for f in waiting.pop(i):
                    f.cancel()
                lost.add(i)

    def _lost_or_raise(self, error: BaseException, shards: Iterable[int]) -> set[int]:
        """The shards among these whose workers died, after a call to the cluster
        failed with error; error itself if the scheduler reports none dead
        within the grace time (it learns of a death a moment after the client
        may)."""
        shards = set(shards)
        deadline = time.monotonic() + _GRACE_SECONDS
        while True:
            dead = self._dead(shards)
            if dead:
                return dead
            if time.monotonic() > deadline:
                raise error
            time.sleep(_POLL_SECONDS)

    def _mark_lost(self, shards: Iterable[int]) -> None:
        for i in shards:
            self._shards[i].lost = True

    def _gather(self, futures: dict[int, Future[Any]]) -> tuple[dict[int, Any], set[int]]:
        """The results of these finished futures, and the shards whose workers
        died before their results were fetched."""
        results: dict[int, Any] = {}
        lost: set[int] = set()
        if not futures:
            return results, lost
        stop = threading.Event()
        guard = threading.Lock()

        def watch() -> None:
            # A result lost with its worker is to be computed again, by a task
            # tied to that worker: gather would wait for ever. Cancelling it
            # ends the wait.
            while not stop.wait(_POLL_SECONDS):
                with guard:
                    left = set(futures) - set(results) - lost
                try:
                    for i in self._dead(left):
                        futures[i].cancel()
                except Exception:
                    continue  # asked again next time; a lost scheduler ends gather too

        watcher = threading.Thread(target=watch, name="lumo-dask-gather", daemon=True)
        watcher.start()
        try:
            while True:
                with guard:
                    pending = sorted(set(futures) - set(results) - lost)
                if not pending:
                    return results, lost
                try:
                    values = self._client.gather([futures[i] for i in pending])
                except CLUSTER_ERRORS as e:
                    failed = {i for i in pending if futures[i].status != "finished"}
                    failed = failed or self._lost_or_raise(e, pending)
                    with guard:
                        lost |= failed
                    continue
                with guard:
                    results.update(zip(pending, values))
        finally:
            stop.set()
            watcher.join()

    def _run(self, shards: Iterable[int], call: Callable[[int], tuple[Any, ...]], *,
             restore: bool, prepare: Optional[Callable[[list[int]], None]] = None
             ) -> dict[int, Any]:
        """Runs call(i) = (function, *args) on the worker of each shard i and
        returns the results. A shard whose worker dies before its call ends is
        lost. With restore (the call changes nothing), lost shards that have a
        save are reloaded on the live workers and their calls run again; a shard
        lost for good raises ShardsLostError, never a partial answer. prepare,
        if given, runs before the calls of each round, with their shards (to
        place their data on the workers)."""
        self._check_open()
        pending = set(shards)
        # Shards already known lost; a worker that died since is found while
        # the calls wait, which costs no round trip when all is well.
        self._recover(set())
        results: dict[int, Any] = {}
        retries = 0
        while pending:
            try:
                if prepare is not None:
                    prepare(sorted(pending))
                futures = {i: self._submit(i, *call(i)) for i in sorted(pending)}
            except CLUSTER_ERRORS as e:
                lost = self._lost_or_raise(e, pending)
                futures = {}
            else:
                lost = self._wait({i: [f] for i, f in futures.items()})
            finished = {i: f for i, f in futures.items()
                        if i not in lost and f.status == "finished"}
            got, gone = self._gather(finished)
            results.update(got)
            lost |= gone
            error: Optional[BaseException] = None
            cancelled = set()
            for i, future in futures.items():
                if i in lost or i in results:
                    continue
                if future.status != "error":
                    cancelled.add(i)
                    continue
                exc = future.exception()
                # KilledWorker: the scheduler gave up on a task whose workers
                # kept dying under it.
                if isinstance(exc, (_worker.ShardMissing, KilledWorker)):
                    lost.add(i)
                elif error is None:
                    error = exc
            if error is not None:
                raise error
            if cancelled:
                # Cancelled with its worker, or with data it needed that another
                # worker held. A call that changes nothing is sent again (a
                # worker that died is found then); after one that changes the
                # shard, its state is unknown.
                dead = self._dead(cancelled) if restore else cancelled
                lost |= dead
                if cancelled - dead:
                    retries += 1
                    if retries > _RETRIES:
                        futures[min(cancelled - dead)].result()  # raises its cancellation
            for i in lost:
                self._shards[i].lost = True
                if not restore:
                    self._shards[i].saved = None
            # The rest are the calls cancelled on live workers, or never sent: a
            # round that failed to start.
            pending = lost | (pending - set(results))
            self._recover(pending)
        return results

    def _recover(self, shards: set[int]) -> None:
        """Marks the shards among these whose workers died as lost; reloads every
        lost shard that has a save on the live workers, fewest shards first, or
        raises ShardsLostError naming those that have none."""
        if shards:
            for i in self._dead(shards):
                self._shards[i].lost = True
        lost = [i for i, s in enumerate(self._shards) if s.lost]
        if not lost:
            return
        gone = [i for i in lost if self._shards[i].saved is None]
        if gone:
            raise ShardsLostError(gone)
        workers = self._workers()
        if not workers:
            raise ShardsLostError(lost)
        load = {a: 0 for a in workers}
        for s in self._shards:
            if not s.lost and s.address in load:
                load[s.address] += 1
        for i in lost:
            address = min(sorted(load), key=lambda a: load[a])
            load[address] += 1
            old = self._shards[i]
            self._shards[i] = self._new_shard(address, workers)
            self._shards[i].saved, self._shards[i].size = old.saved, old.size
        try:
            self._run(lost, self._load_call, restore=True)
        except ShardsLostError:
            raise
        except Exception as e:
            # The save cannot be read back (moved, overwritten, damaged).
            for i in lost:
                self._shards[i].saved = None
                self._shards[i].lost = True
            raise ShardsLostError(lost) from e

    def _load_call(self, i: int) -> tuple[Any, ...]:
        shard = self._shards[i]
        assert shard.saved is not None
        path, entry = shard.saved
        return (_worker.load, shard.key, path, entry.size, entry.sha256, self._kind, self._dim,
                self._metric, entry.count, dict(self._settings))

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("this ShardedIndex is closed")
