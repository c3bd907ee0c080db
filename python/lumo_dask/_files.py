"""The files lumo_dask opens itself, in a directory that others may write to:
an entry planted there (a symlink, a hard link, a FIFO, a directory) must not
redirect, clobber or hang a read or a write.

Reads open regular files only, never through a symlink, and never wait on a
FIFO or a device. Writes go to a temporary file created afresh, then renamed
into place; an existing entry is never written through. A save holds the
directory's lock file, so that saves into one directory run one at a time.
"""
from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import secrets
import stat
import threading
from typing import ContextManager, Iterator, Optional

LOCK = "manifest.lock"
# Fresh names tried after the plain temporary name, before giving up.
_RETRIES = 8
_NAME_MAX = 255


class NotRegularFile(Exception):
    """The path names a symlink, a FIFO, a device, a socket or a directory."""


def open_regular(path: str, *, lock_file: bool = False) -> int:
    """A read-only descriptor of the regular file at path; for a lock file,
    created empty if there is none, and open for writing too, which an
    exclusive flock needs where it is emulated by record locks (NFS); nothing
    is ever written to it. A symlink as the last component, a FIFO (whose
    open or read would wait for a writer) or any other non-regular file raises
    NotRegularFile."""
    flags = os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    flags |= (os.O_RDWR | os.O_CREAT) if lock_file else os.O_RDONLY
    try:
        fd = os.open(path, flags, 0o666)
    except OSError as e:
        # ELOOP: a symlink; ENXIO: a socket or a device without a driver.
        if e.errno in (errno.ELOOP, errno.ENXIO):
            raise NotRegularFile(path) from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise NotRegularFile(path)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_up_to(fd: int, limit: int) -> bytes:
    """At most limit bytes from fd, fewer only at its end."""
    parts = []
    left = limit
    while left > 0:
        chunk = os.read(fd, min(left, 1 << 20))
        if not chunk:
            break
        parts.append(chunk)
        left -= len(chunk)
    return b"".join(parts)


def _name_max(directory: str) -> int:
    try:
        return int(os.pathconf(directory, "PC_NAME_MAX"))
    except (OSError, ValueError):
        return _NAME_MAX


def _fresh_name(name: str, limit: int) -> str:
    """name with a random suffix, the name cut short where the whole would pass
    the file system's limit on a name's bytes."""
    suffix = f".{secrets.token_hex(8)}.tmp"
    head = name.encode()[:max(0, limit - len(suffix))]
    return head.decode(errors="ignore") + suffix


def _create_temporary(directory: str, name: str, mode: int) -> tuple[int, str]:
    """A new, empty file for name's next contents, created exclusively and
    without following links: name + ".tmp" when whatever sits there can be
    removed (a stale file, a planted link or FIFO: unlinked, never opened),
    else a fresh name beside it."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    limit = _name_max(directory)
    plain = name + ".tmp"
    candidates = [plain] if len(plain.encode()) <= limit else []
    candidates += [_fresh_name(name, limit) for _ in range(_RETRIES)]
    error: Optional[OSError] = None
    for candidate in candidates:
        path = os.path.join(directory, candidate)
        if candidate == plain:
            # A directory is left alone; an entry that cannot be removed (another
            # user's, in a sticky directory) sends the write to a fresh name.
            with contextlib.suppress(OSError):
                if not stat.S_ISDIR(os.lstat(path).st_mode):
                    os.unlink(path)
        try:
            return os.open(path, flags, mode), path
        except FileExistsError as e:
            error = e
    assert error is not None
    raise error


def _remove_own(path: str, own: os.stat_result) -> None:
    """Removes path if it is still the file this process created."""
    with contextlib.suppress(OSError):
        now = os.lstat(path)
        if (now.st_dev, now.st_ino) == (own.st_dev, own.st_ino):
            os.unlink(path)


def sync_directory(directory: str) -> None:
    """Makes a rename in directory durable; a file system that cannot sync a
    directory leaves nothing to do."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


def replace(directory: str, name: str, data: bytes) -> None:
    """Replaces directory/name with data atomically: written to a temporary
    file, flushed to disk, renamed over the old entry, the directory synced. A
    regular file replaced passes on its permission bits. On failure the old
    entry stands and only the temporary file this call created is removed."""
    final = os.path.join(directory, name)
    try:
        old = os.lstat(final)
        mode = old.st_mode & 0o777 if stat.S_ISREG(old.st_mode) else None
    except FileNotFoundError:
        mode = None
    fd, temporary = _create_temporary(directory, name, 0o600 if mode is not None else 0o666)
    own = os.fstat(fd)
    try:
        try:
            if mode is not None:
                os.fchmod(fd, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(temporary, final)
    except BaseException:
        _remove_own(temporary, own)
        raise
    sync_directory(directory)


# Where flock is emulated by POSIX record locks (NFS), two descriptors of one
# process do not exclude each other: saves in one process also take this.
_process_locks: dict[tuple[int, int], threading.Lock] = {}
_process_locks_guard = threading.Lock()


@contextlib.contextmanager
def locked(directory: str, *, exclusive: bool) -> Iterator[None]:
    """Holds the lock file of directory: exclusively for a save (creating the
    file), shared for a load, which goes unlocked where there is no lock file
    it can take (a directory saved without one, or not readable)."""
    path = os.path.join(directory, LOCK)
    fd = -1
    try:
        fd = open_regular(path, lock_file=exclusive)
    except NotRegularFile:
        if exclusive:
            raise RuntimeError(f"cannot lock {path}: not a regular file") from None
    except OSError:
        if exclusive:
            raise
    if fd < 0:
        yield
        return
    try:
        in_process: ContextManager[object] = contextlib.nullcontext()
        if exclusive:
            st = os.fstat(fd)
            with _process_locks_guard:
                in_process = _process_locks.setdefault((st.st_dev, st.st_ino), threading.Lock())
        with in_process:
            fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
            yield
    finally:
        os.close(fd)
