"""The search settings a sharded index keeps alike on every shard (nprobe,
k_factor, ef_search): taken from the template, set on every shard's worker
at once, and saved in the manifest."""
from __future__ import annotations

from typing import Any

from . import _worker
from ._placement import ShardCalls
from ._worker import settings_of

__all__ = ["ShardSettings", "settings_of"]


class ShardSettings(ShardCalls):
    """The settings of a ShardedIndex, read from _settings; the index sets
    _settings and _lock."""

    _lock: Any

    @property
    def nprobe(self) -> int:
        """Lists each IVF shard scans per query (IVF kinds, and a RefineIndex over one)."""
        if "nprobe" not in self._settings:
            raise AttributeError("nprobe: not an IVF index")
        return self._settings["nprobe"]

    @nprobe.setter
    def nprobe(self, value: int) -> None:
        self._set("nprobe", value)

    @property
    def k_factor(self) -> int:
        """Candidates a RefineIndex shard fetches from its base per result."""
        if "k_factor" not in self._settings:
            raise AttributeError("k_factor: not a RefineIndex")
        return self._settings["k_factor"]

    @k_factor.setter
    def k_factor(self, value: int) -> None:
        self._set("k_factor", value)

    @property
    def ef_search(self) -> int:
        """Candidates each graph shard keeps while it searches (HNSWIndex, and a
        RefineIndex over one)."""
        if "ef_search" not in self._settings:
            raise AttributeError("ef_search: not an HNSW index")
        return self._settings["ef_search"]

    @ef_search.setter
    def ef_search(self, value: int) -> None:
        self._set("ef_search", value)

    def _set(self, name: str, value: int) -> None:
        with self._lock:
            if name not in self._settings:
                raise AttributeError(f"{name}: not a setting of this index")
            if type(value) is not int or value < 1:
                raise ValueError(f"{name} must be a positive integer")
            self._run(range(len(self._shards)),
                      lambda i: (_worker.apply, self._shards[i].key, name, value), restore=True)
            self._settings[name] = value
