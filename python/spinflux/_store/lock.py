"""One writer per run: the lock beside the file, and the temporaries that writers which died
while laying out a file left beside it."""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import socket
import sys
import warnings
from pathlib import Path


class RunLock:
    """Held by the one process that writes a run, for as long as it writes.

    An flock on a file beside the run, ``.NAME.lock``, which holds the writer's pid and host:
    not a POSIX record lock (closing any descriptor of the file, as h5py does whenever it
    reads it, drops those of the whole process), and not on the run file itself (HDF5 readers
    take a shared flock there, so a reader would keep the writer out, and the writer every
    reader). The kernel drops it when the writer dies, however it dies; the next writer
    takes the file over.
    """

    def __init__(self, path: str) -> None:
        # Named after the file itself, so that every path to it (a symlink, another
        # relative path) takes the same lock.
        real = Path(path).resolve()
        self.path = str(real.parent / f".{real.name}.lock")
        self.fd = -1
        while True:
            fd = self._locked(path)
            # The writer before may have removed the lock file between the open and the flock:
            # then the lock is on a file no one else sees, and a fresh one must be taken.
            try:
                if os.path.samestat(os.fstat(fd), os.stat(self.path)):
                    break
            except FileNotFoundError:
                pass
            os.close(fd)
        self.fd = fd
        with contextlib.suppress(OSError):  # the pid only words a refusal
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()} {socket.gethostname()}\n".encode(), 0)

    def _locked(self, path: str) -> int:
        """The lock file opened and flocked; a writer that holds it is named in the refusal."""
        import fcntl  # POSIX only, as pwrite is

        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError as err:
            what = (
                f"cannot open {path} for writing"
                if Path(path).exists()
                else (f"cannot create {path}")
            )
            raise OSError(
                err.errno, f"{what}: {err.strerror} (its lock {self.path})", path
            ) from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as err:
            holder = _holder(fd)
            os.close(fd)
            if err.errno in (errno.EAGAIN, errno.EACCES):
                raise OSError(err.errno, f"{path} is being written by {holder}", path) from None
            raise OSError(err.errno, f"cannot lock {path}: {err.strerror}", path) from None
        return fd

    def release(self) -> None:
        if self.fd >= 0:
            # Removed while still held, so that no one takes a lock on a file that is going.
            with contextlib.suppress(OSError):
                os.unlink(self.path)
            os.close(self.fd)
            self.fd = -1


def _holder(fd: int) -> str:
    """Who holds a lock, from what its file says: "process N" (on another host, "on H")."""
    with contextlib.suppress(OSError, ValueError, UnicodeDecodeError):
        pid, host = os.pread(fd, 4096, 0).decode().split()
        return f"process {int(pid)}" + ("" if host == socket.gethostname() else f" on {host}")
    return "another process"


# -- temporaries of writers that died laying out a file ---------------------------------------


def temporary(target: Path) -> Path:
    """A new name for the file that a writer lays out before it becomes target."""
    name = f".{target.name}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
    return target.resolve().parent / name


def remove_orphans(path: str) -> None:
    """Removes the temporaries beside path that writers left when they died laying it out
    (a kill, a crash), with a warning for each; those of processes still alive are kept.

    Called with the run's lock held, which every writer takes before it lays out a file."""
    target = Path(path)
    folder = target.resolve().parent
    pattern = re.compile(rf"\.{re.escape(target.name)}\.([0-9]+)\.[0-9a-f]{{8}}\.tmp")
    with contextlib.suppress(OSError):  # a folder that cannot be listed has none to remove
        for entry in os.scandir(folder):
            match = pattern.fullmatch(entry.name)
            if match is not None and not _alive(int(match.group(1))):
                _remove_orphan(path, entry, match.group(1))


def _remove_orphan(path: str, entry: os.DirEntry[str], pid: str) -> None:
    try:
        size = entry.stat().st_size
        os.unlink(entry.path)
    except FileNotFoundError:
        return
    except OSError as err:
        warnings.warn(
            f"cannot remove {entry.path}, left by process {pid} that "
            f"died laying out {path}: {err.strerror}",
            stacklevel=outside_level(),
        )
        return
    warnings.warn(
        f"removed {entry.path} ({size} bytes), left by process {pid} that died laying out {path}",
        stacklevel=outside_level(),
    )


def _alive(pid: int) -> bool:
    """Whether a process of that id runs on this machine."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, ValueError):
        return True  # another user's; or not a pid, so not ours to judge
    return True


def outside_level() -> int:
    """The stacklevel of warnings.warn, called from here, that names the caller's line
    outside the package."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    frame, level = sys._getframe(1), 1
    while frame.f_back is not None and _inside(frame.f_code.co_filename, package):
        frame, level = frame.f_back, level + 1
    return level


def _inside(filename: str, package: str) -> bool:
    folder = os.path.dirname(filename)
    return folder == package or folder.startswith(package + os.sep)
