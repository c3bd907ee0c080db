"""The manifest of a saved sharded index: a small JSON file beside the shard
files, naming each file with its size and SHA-256, written last and
atomically, so that a directory holds either the old save or the new one.

It is read as untrusted input: a regular file only, bounded in size, every
field checked for type, range and consistency with the index kind, file names
only of the form this module writes (never a path).
"""
from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass
from typing import Any, Optional

from . import _files

MANIFEST = "manifest.json"
FORMAT = "lumo-sharded-index"
VERSION = 1
# Far above any manifest this module writes (about 150 bytes per shard).
MAX_BYTES = 1 << 24
MAX_SHARDS = 1 << 16
KINDS = ("FlatIndex", "IVFIndex", "RefineIndex", "HNSWIndex")
METRICS = ("L2", "IP", "Cosine")
SETTINGS = ("nprobe", "k_factor", "ef_search")
_INT64_MAX = (1 << 63) - 1
# A row of float32 must have a byte count that fits in an int64.
MAX_DIM = _INT64_MAX // 4
# The settings each kind has; a RefineIndex adds its base's (IVF, graph or
# none), which the manifest does not name.
KIND_SETTINGS: dict[str, list[set[str]]] = {
    "FlatIndex": [set()],
    "IVFIndex": [{"nprobe"}],
    "HNSWIndex": [{"ef_search"}],
    "RefineIndex": [{"k_factor"}, {"k_factor", "nprobe"}, {"k_factor", "ef_search"}],
}
_FILE = re.compile(r"g([0-9]{6})-shard([0-9]{5})\.lumo")
_SHA256 = re.compile(r"[0-9a-f]{64}")


def shard_file(generation: int, shard: int) -> str:
    return f"g{generation:06d}-shard{shard:05d}.lumo"


def is_shard_file(name: str) -> bool:
    return _FILE.fullmatch(name) is not None


@dataclass(frozen=True)
class ShardEntry:
    file: str
    size: int
    sha256: str
    count: int


@dataclass(frozen=True)
class Manifest:
    generation: int
    kind: str
    dim: int
    metric: str
    assigns_ids: Optional[bool]
    next_id: int
    settings: dict[str, int]
    shards: tuple[ShardEntry, ...]

    def to_bytes(self) -> bytes:
        doc = {
            "format": FORMAT,
            "version": VERSION,
            "generation": self.generation,
            "kind": self.kind,
            "dim": self.dim,
            "metric": self.metric,
            "assigns_ids": self.assigns_ids,
            "next_id": self.next_id,
            "settings": self.settings,
            "shards": [{"file": s.file, "bytes": s.size, "sha256": s.sha256, "count": s.count}
                       for s in self.shards],
        }
        return (json.dumps(doc, indent=1) + "\n").encode()


def _corrupt(what: str) -> RuntimeError:
    return RuntimeError(f"corrupt manifest: {what}")


def _int(doc: dict[str, Any], name: str, low: int, high: int = _INT64_MAX) -> int:
    value = doc[name]
    # bool is an int in Python; true is not a count.
    if type(value) is not int or not low <= value <= high:
        raise _corrupt(f"invalid {name}")
    return value


def _fields(doc: Any, names: set[str], what: str) -> dict[str, Any]:
    if not isinstance(doc, dict) or set(doc) != names:
        raise _corrupt(f"invalid {what}")
    return doc


def parse(data: bytes) -> Manifest:
    """A manifest from its bytes; RuntimeError("corrupt manifest: ...") for
    anything this module would not have written."""
    if len(data) > MAX_BYTES:
        raise _corrupt("too large")
    try:
        raw = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise _corrupt("not JSON") from None
    doc = _fields(raw, {"format", "version", "generation", "kind", "dim", "metric",
                        "assigns_ids", "next_id", "settings", "shards"}, "fields")
    if doc["format"] != FORMAT:
        raise _corrupt("invalid format")
    if doc["version"] != VERSION or type(doc["version"]) is not int:
        raise RuntimeError("unsupported manifest version")
    generation = _int(doc, "generation", 1, 999_999)
    if doc["kind"] not in KINDS or not isinstance(doc["kind"], str):
        raise _corrupt("invalid kind")
    dim = _int(doc, "dim", 1, MAX_DIM)
    if doc["metric"] not in METRICS or not isinstance(doc["metric"], str):
        raise _corrupt("invalid metric")
    assigns_ids = doc["assigns_ids"]
    if assigns_ids is not None and type(assigns_ids) is not bool:
        raise _corrupt("invalid assigns_ids")
    next_id = _int(doc, "next_id", 0)
    settings = doc["settings"]
    if not isinstance(settings, dict) or set(settings) not in KIND_SETTINGS[doc["kind"]]:
        raise _corrupt("invalid settings")
    for name in settings:
        _int(settings, name, 1, (1 << 31) - 1)
    shards = doc["shards"]
    if not isinstance(shards, list) or not 1 <= len(shards) <= MAX_SHARDS:
        raise _corrupt("invalid shards")
    entries = []
    for i, item in enumerate(shards):
        entry = _fields(item, {"file", "bytes", "sha256", "count"}, "shard")
        if entry["file"] != shard_file(generation, i):
            raise _corrupt("invalid shard file name")
        if not isinstance(entry["sha256"], str) or _SHA256.fullmatch(entry["sha256"]) is None:
            raise _corrupt("invalid sha256")
        entries.append(ShardEntry(entry["file"], _int(entry, "bytes", 1), entry["sha256"],
                                  _int(entry, "count", 0)))
    total = sum(e.count for e in entries)
    if total > _INT64_MAX:
        raise _corrupt("invalid count")
    # Assigned ids are unique and below next_id; an index that has not
    # decided holds nothing.
    if (assigns_ids is None and (total > 0 or next_id > 0)) or \
            (assigns_ids is True and total > next_id) or \
            (assigns_ids is False and next_id > 0):
        raise _corrupt("invalid id state")
    return Manifest(generation, doc["kind"], dim, doc["metric"], assigns_ids, next_id,
                    dict(settings), tuple(entries))


def read(directory: str) -> Manifest:
    """The manifest of directory; a manifest that is not a regular file (a FIFO
    would hang the read, a symlink lead anywhere) is corrupt."""
    try:
        fd = _files.open_regular(os.path.join(directory, MANIFEST))
    except _files.NotRegularFile:
        raise _corrupt("not a regular file") from None
    try:
        data = _files.read_up_to(fd, MAX_BYTES + 1)
    finally:
        os.close(fd)
    return parse(data)


def write(directory: str, manifest: Manifest) -> None:
    """Replaces the manifest atomically (_files.replace): until the rename the
    directory holds the old one."""
    _files.replace(directory, MANIFEST, manifest.to_bytes())
