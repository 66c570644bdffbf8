"""Writing a run file: laying it out, writing each record in the order that keeps it
consistent, and restoring what a resumed run already did."""

from __future__ import annotations

import contextlib
import errno
import math
import os
import warnings
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from spinflux._store.identity import (
    F8,
    U1,
    RunIdentity,
    as_bytes,
    check_save_states,
    comm_psi_digest,
    identity_of,
    psi_digest,
    sha256,
)
from spinflux._store.layout import (
    ALIGN,
    FORMAT,
    Layout,
    attributes,
    attributes_digest,
    attributes_text,
    h5py,
    header_digest,
    identity_from,
    layout_of,
    record_digest,
    shard_path,
    state_shape,
    write_fixed,
)
from spinflux._store.lock import RunLock, outside_level, remove_orphans, temporary
from spinflux._store.reader import check_record, open_h5, read_state

# One pwrite or pread moves at most this many bytes (Linux stops at about 2 GiB).
_IO_BLOCK = 1 << 30


def one_file_across_ranks() -> bool:
    """Whether a run across ranks keeps its states in the results file: when h5py was built
    with MPI, a sign of a parallel file system that many ranks may write into."""
    return bool(h5py().get_config().mpi)


def _states_here(path: str) -> bool:
    """Whether the results file at path holds the states (else each rank's file does)."""
    with open_h5(path) as f:
        return bool(f.attrs.get("states_here", True))


# -- laying out a file ----------------------------------------------------------------------------


def create(
    path: str,
    layout: Layout,
    attrs: Mapping[str, Any],
    times: np.ndarray | None,
    states: bool,
) -> None:
    """Lays out the whole file in a temporary beside path, then renames it into place."""
    module = h5py()
    target = Path(path)
    folder = target.resolve().parent
    # Beside the target, so that the rename stays on one file system; the
    # permissions follow the umask like those of any new file.
    temp = str(temporary(target))
    try:
        os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    except OSError as err:
        raise OSError(err.errno, f"cannot create {path}: {err.strerror}", path) from None
    try:
        _lay_out(module, temp, layout, attrs, times, states)
        _publish(temp, target, folder)
    except OSError as err:
        _remove(temp)
        raise OSError(err.errno, f"cannot create {path}: {err.strerror or err}", path) from None
    except BaseException:
        _remove(temp)
        raise


def _lay_out(
    module: Any,
    temp: str,
    layout: Layout,
    attrs: Mapping[str, Any],
    times: np.ndarray | None,
    states: bool,
) -> None:
    """Every dataset at its final size, allocated now and never filled by HDF5."""
    with module.File(
        temp,
        "w",
        libver=("v108", "v108"),  # checksummed metadata, readable by HDF5 1.8 and later
        alignment_threshold=1,
        alignment_interval=ALIGN,
    ) as f:
        for name, (shape, dtype) in layout.datasets(times is not None, states).items():
            dcpl = module.h5p.create(module.h5p.DATASET_CREATE)
            dcpl.set_alloc_time(module.h5d.ALLOC_TIME_EARLY)
            dcpl.set_fill_time(module.h5d.FILL_TIME_NEVER)
            f.create_dataset(name, shape=shape, dtype=dtype, dcpl=dcpl)
        f.create_dataset("state_rows", data=layout.rows)
        if times is not None:
            f.create_dataset("times", data=times)
            f["completed"][0] = 0
        if states and layout.needs_checkpoint:
            f["checkpoint_record"][:] = -1
        for key, value in attrs.items():
            f.attrs[key] = value
        written = f["times"][()] if "times" in f else None
        f.attrs["header_sha256"] = header_digest(f["state_rows"][()], written)
        f.attrs["attributes_sha256"] = attributes_digest(f.attrs)
        write_fixed(f, "run_attributes", attributes_text(f.attrs))


def _publish(temp: str, target: Path, folder: Path) -> None:
    """The laid-out temporary on disk, renamed over target (atomically), the rename on disk."""
    with open(temp, "rb+") as raw:
        os.fsync(raw.fileno())
    os.replace(temp, target)
    dir_fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def _remove(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


# -- raw access to the laid-out file --------------------------------------------------------------


class RawFile:
    """A laid-out file open for pwrite at its datasets' offsets (a run's lock keeps a second
    writer out)."""

    def __init__(
        self,
        path: str,
        datasets: Mapping[str, tuple[tuple[int, ...], np.dtype]],
    ) -> None:
        self.path = path
        self.fd = -1
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        except OSError as err:
            self.close()
            raise OSError(
                err.errno, f"cannot open {path} for writing: {err.strerror}", path
            ) from None
        self.offsets: dict[str, tuple[int, np.dtype]] = {}
        self.shapes = {name: shape for name, (shape, _) in datasets.items()}
        try:
            with open_h5(path) as f:
                for name, (shape, dtype) in datasets.items():
                    dset = f.dataset(name)
                    offset = None if dset is None else dset.id.get_offset()
                    if dset is None or dset.shape != shape or dset.dtype != dtype or offset is None:
                        raise OSError(f"{path} is not laid out as this run's file ({name})")
                    self.offsets[name] = (offset, dtype)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def write(self, name: str, flat_index: int, data: Any) -> None:
        offset, dtype = self.offsets[name]
        view = as_bytes(np.asarray(data, dtype=dtype))
        position = offset + flat_index * dtype.itemsize
        done = 0
        try:
            while done < len(view):
                done += os.pwrite(self.fd, view[done : done + _IO_BLOCK], position + done)
        except OSError as err:
            raise OSError(
                err.errno, f"writing {name} to {self.path} failed: {err.strerror}", self.path
            ) from None

    def read(self, name: str, flat_index: int, count: int) -> np.ndarray:
        offset, dtype = self.offsets[name]
        out = np.empty(count, dtype=dtype)
        view = as_bytes(out)
        position = offset + flat_index * dtype.itemsize
        done = 0
        while done < len(view):
            got = os.preadv(self.fd, [view[done : done + _IO_BLOCK]], position + done)
            if got == 0:
                raise OSError(f"{self.path} is truncated: {name} ends early")
            done += got
        return out

    def read_at(self, name: str, index: tuple[Any, ...]) -> np.ndarray:
        """dataset[index] as NumPy indexes it, for an index of ints, the last perhaps a slice
        (of step 1): the datasets are contiguous, in C order."""
        shape = self.shapes[name]
        span = index[-1] if index and isinstance(index[-1], slice) else None
        ints = index[:-1] if span is not None else index
        block = shape[len(ints) :]
        first = 0
        if span is not None:
            first, stop, _ = span.indices(block[0])
            block = (stop - first, *block[1:])
        flat = 0
        for i, d in zip(ints, shape):
            flat = flat * d + i
        start = flat * math.prod(shape[len(ints) :]) + first * math.prod(shape[len(ints) + 1 :])
        return self.read(name, start, math.prod(block)).reshape(block)

    def sync(self) -> None:
        try:
            os.fsync(self.fd)
        except OSError as err:
            raise OSError(
                err.errno, f"writing a record to {self.path} failed: {err.strerror}", self.path
            ) from None


@dataclass(frozen=True)
class _Place:
    """Where a record keeps its state: a row of ``states`` or a checkpoint slot."""

    amplitudes: str  # the dataset of the state, "states" or "checkpoint"
    digests: str  # the dataset of its digests
    flat: int  # the state's index over the leading axes of both
    checkpoint: bool


def _place(layout: Layout, index: int) -> _Place:
    b, k = divmod(index, layout.num_times)
    row = layout.row_of(k)
    if row is not None:
        return _Place("states", "state_sha256", row * layout.batch_size + b, checkpoint=False)
    # Slot index % 2: the latest complete record, index - 1, uses the other one.
    return _Place("checkpoint", "checkpoint_sha256", index % 2, checkpoint=True)


# -- a run being written --------------------------------------------------------------------------


class Run:
    """The file of one evolve call: restores what a resumed run already did, writes each record.

    Record i belongs to column b and time index k with i = b * len(times) + k,
    the order in which evolve computes them. With comm (an MPI communicator)
    every method is collective: rank 0 owns the results file and any rank's
    error is raised on every rank.
    """

    def __init__(
        self,
        path: str,
        identity: RunIdentity,
        *,
        resume: bool,
        batch_size: int,
        length: int,
        threads: int,
        comm: Any = None,
        described: Mapping[str, str] | None = None,
    ) -> None:
        self.path = path
        self.identity = identity
        # Attributes that say what was run in the caller's words (the command line's).
        self.described = dict(described or {})
        self.comm = comm
        self.main = comm is None or comm.Get_rank() == 0
        self.part = 0 if comm is None else comm.Get_rank()
        self.completed = 0
        self._lock: RunLock | None = None
        self._results: RawFile | None = None
        self._states: RawFile | None = None
        try:
            # Before anything else: two writers that both found no file would both lay it out.
            self._collective(self._take_lock, root_only=True)
            exists = self._collective(lambda: os.path.exists(path), root_only=True)
            if exists and not resume:
                raise FileExistsError(
                    errno.EEXIST,
                    f"{path} exists: pass resume=True (--resume) to continue it, or remove it",
                    path,
                )
            # Across ranks the states go into the results file when h5py was built for
            # parallel HDF5 (the file system is then shared and fit for it), else into a
            # file per rank; a resumed run keeps the way its file was laid out.
            # One file takes chunks of one length only (a sector's ranges may differ).
            even = comm is None or len(set(comm.allgather(length))) == 1
            self.shared = comm is not None and self._collective(
                lambda: _states_here(path) if exists else even and one_file_across_ranks(),
                root_only=True,
            )
            ranks = 1 if comm is None else comm.Get_size()
            parts = ranks if self.shared else 1
            self.layout = layout_of(identity, batch_size, length * parts, parts)
            self._open(exists, threads)
        except BaseException:
            self.close()
            raise
        if resume and not exists and self.main:
            # A path mistyped in a requeued job would otherwise start over without a word.
            warnings.warn(
                f"{path} did not exist: resume=True started the run there afresh",
                stacklevel=outside_level(),
            )

    def _take_lock(self) -> None:
        """The run's lock (rank 0 holds it for every rank), then the temporaries that writers
        which died while laying out a file left beside it."""
        self._lock = RunLock(self.path)
        remove_orphans(self.path)

    def _open(self, exists: bool, threads: int) -> None:
        self.completed = self._collective(
            lambda: self._open_results(exists, threads), root_only=True
        )
        if self.comm is None:
            return
        if self.shared:
            # Every rank writes its chunk of each state into the results file; only rank 0
            # writes anything else there.
            self._collective(self._open_chunks)
        else:
            self._collective(lambda: self._open_shard(exists))

    def _open_results(self, exists: bool, threads: int) -> int:
        """The results file, laid out unless it exists; its count of complete records."""
        layout = self.layout
        here = self.comm is None or self.shared
        if not exists:
            attrs = {**attributes(self.identity, layout, threads, here), **self.described}
            create(self.path, layout, attrs, self.identity.times, states=here)
        self._check_header()
        self._results = RawFile(self.path, layout.datasets(True, here))
        if self.comm is None:
            self._states = self._results
        return int(self._results.read("completed", 0, 1)[0])

    def _open_chunks(self) -> None:
        self._states = self._results or RawFile(self.path, self.layout.datasets(False, True))

    def _open_shard(self, exists: bool) -> None:
        """This rank's file of states, laid out unless it exists (or the run did no record)."""
        layout, ranks = self.layout, self.identity.ranks
        shard = shard_path(self.path, self.comm.Get_rank(), ranks)
        remove_orphans(shard)
        if not exists or (self.completed == 0 and not os.path.exists(shard)):
            attrs = {"format": FORMAT, "ranks": ranks, "run_sha256": self.identity.digest()}
            create(shard, layout, attrs, None, states=True)
        self._states = RawFile(shard, layout.datasets(False, True))
        with open_h5(shard) as f:
            if f.attrs.get("run_sha256") != self.identity.digest():
                raise OSError(f"{shard} belongs to another run than {self.path}")

    def _check_header(self) -> None:
        with open_h5(self.path) as f:
            times = np.asarray(f.read("times"), dtype=F8)
            theirs = identity_from(self.path, f.attrs, times)
            shape = state_shape(self.path, f.attrs)[:2]
        refusal = self.identity.refusal(theirs)
        if refusal is None and shape != (self.layout.batch_size, self.layout.length):
            refusal = f"its states have {shape[1]} amplitudes in {shape[0]} column(s) per file"
        if refusal is not None:
            raise ValueError(f"cannot resume {self.path}: {refusal}")

    def _collective(self, work: Callable[[], Any], root_only: bool = False) -> Any:
        """work() on rank 0 (root_only) or on every rank; an error on any rank raised on all."""
        if self.comm is None:
            return work()
        result, error = None, None
        if self.main or not root_only:
            try:
                result = work()
            except Exception as err:
                error = err
        reports = self.comm.allgather(None if error is None else (type(error), str(error)))
        if error is not None:
            raise error
        for rank, report in enumerate(reports):
            if report is not None:
                kind, text = report
                kind = kind if issubclass(kind, (OSError, ValueError)) else RuntimeError
                raise kind(f"MPI rank {rank}: {text}")
        return self.comm.bcast(result, root=0) if root_only else result

    def close(self) -> None:
        for raw in (self._results, self._states):
            if raw is not None:
                raw.close()
        if self._lock is not None:
            self._lock.release()

    # -- resume -----------------------------------------------------------------------------------

    def restore(
        self,
        overlaps: np.ndarray,
        values: np.ndarray,
        entropy: np.ndarray,
        finals: list[np.ndarray],
    ) -> int:
        """Fills in the records already on disk; returns the first record to compute.

        overlaps (T, B), values (O, T, B), entropy (E, T, B); finals[b] becomes
        the state reached in column b (its final state for a finished column).
        """
        count = self.completed
        if count == 0:
            return 0
        num_times, num_values = self.layout.num_times, len(values)
        for i, row in enumerate(self._collective(lambda: self._columns(count), root_only=True)):
            b, k = divmod(i, num_times)
            overlaps[k, b] = row[0]
            values[:, k, b] = row[2 : 2 + num_values]
            entropy[:, k, b] = row[2 + num_values :]
        for b, state in enumerate(self._collective(lambda: self._reached(count))):
            finals[b] = state
        return count

    def _columns(self, count: int) -> list[list[Any]]:
        """The cells of the first count records, each checked against its digest."""
        raw, layout = self._results, self.layout
        assert raw is not None
        rows = []
        for i in range(count):
            b, k = divmod(i, layout.num_times)
            flat = k * layout.batch_size + b
            row = [raw.read(name, flat, 1)[0] for name in layout.column_names]
            check_record(self.path, i, row, raw.read("record_sha256", i * 32, 32).tobytes(), layout)
            rows.append(row)
        return rows

    def _reached(self, count: int) -> list[np.ndarray]:
        """The final states of the finished columns, then the state of the last record done
        (this rank's chunks)."""
        num_times = self.layout.num_times
        last = (count - 1) // num_times
        done = [self._read_state(b * num_times + num_times - 1) for b in range(last)]
        return [*done, self._read_state(count - 1)]

    def _read_state(self, index: int) -> np.ndarray:
        """The state of record index (this rank's chunk of it), checked against its digest."""
        assert self._states is not None
        return read_state(self._states, self.layout, index, self.part if self.shared else None)

    # -- one record -------------------------------------------------------------------------------

    def write(
        self,
        index: int,
        state: np.ndarray,
        overlap: complex,
        values: np.ndarray | Sequence[complex],
        entropies: np.ndarray | Sequence[float],
    ) -> None:
        """Writes record index and makes it visible (see the package's notes for the order)."""
        place = _place(self.layout, index)
        digest = self._collective(lambda: self._write_state(index, place, state))
        # In one file rank 0 writes every rank's digest, so that no two ranks write a page.
        digests = self.comm.gather(digest, root=0) if self.shared else None
        hermitian = self.identity.hermitian.values()
        cells: list[Any] = [complex(overlap), float(np.abs(np.complex128(overlap)) ** 2)]
        cells += [v.real if h else v for v, h in zip(values, hermitian)]
        cells += list(entropies)
        self._collective(lambda: self._commit(index, place, cells, digests), root_only=True)
        self.completed = index + 1

    def _write_state(self, index: int, place: _Place, state: np.ndarray) -> bytes:
        """This rank's state (or chunk) of record index, on disk; returns its digest."""
        raw = self._states
        assert raw is not None
        part = self.part if self.shared else 0
        raw.write(place.amplitudes, place.flat * self.layout.length + part * len(state), state)
        digest = sha256(as_bytes(state))
        if not self.shared:
            self._write_digests(raw, index, place, [digest])
        if raw is not self._results:
            raw.sync()
        return digest

    def _write_digests(
        self, raw: RawFile, index: int, place: _Place, digests: Sequence[bytes]
    ) -> None:
        joined = np.frombuffer(b"".join(digests), dtype=U1)
        raw.write(place.digests, place.flat * self.layout.parts * 32, joined)
        if place.checkpoint:
            raw.write("checkpoint_record", place.flat, [index])

    def _commit(
        self, index: int, place: _Place, cells: list[Any], digests: list[bytes] | None
    ) -> None:
        """Record index's cells and digests on disk, then the count that makes it visible."""
        raw, layout = self._results, self.layout
        assert raw is not None
        if digests is not None:
            self._write_digests(raw, index, place, digests)
        b, k = divmod(index, layout.num_times)
        flat = k * layout.batch_size + b
        for name, value in zip(layout.column_names, cells):
            raw.write(name, flat, [value])
        digest = record_digest(cells, layout.column_types)
        raw.write("record_sha256", index * 32, np.frombuffer(digest, dtype=U1))
        raw.sync()
        raw.write("completed", 0, [index + 1])
        raw.sync()


# -- an evolve call's file ----------------------------------------------------------------------


def open_run(
    save: object,
    *,
    resume: object,
    save_states: object,
    hamiltonian: Any,
    states: Sequence[np.ndarray],
    batch: bool,
    times: np.ndarray,
    method: str,
    rtol: float,
    threads: int,
    max_step: float | None,
    observables: Mapping[str, Any],
    entropies: Mapping[str, Sequence[int]],
    comm: Any = None,
    coefficients: str = "",
    described: Mapping[str, str] | None = None,
    sector: Any = None,
) -> Run | None:
    """The file for an evolve call's save=, resume= and save_states= arguments (None without
    save=; resume= and save_states= need it). coefficients: for H(t), the digest of every
    coefficient value its steps use (the driven stepper's). described: attributes of a new
    file that say what was run, in the caller's words. sector: the Sector whose amplitudes
    the states are, None for the full space."""
    if save is None:
        if resume is not False or save_states != "last":
            raise ValueError("resume= and save_states= need save=, the file of the run")
        return None
    if not isinstance(save, (str, os.PathLike)):
        raise TypeError(f"save must be a path (str or os.PathLike), not {type(save).__name__}")
    if not isinstance(resume, bool):
        raise TypeError(f"resume must be True or False, not {resume!r}")
    check_save_states(save_states, len(times))
    h5py()
    if comm is None:
        shape: tuple[int, ...] = np.shape(np.stack(states, axis=1)) if batch else states[0].shape
        digest, ranks = psi_digest(states, batch), 0
    else:
        digest = comm_psi_digest(states, batch, comm)
        # The whole length: the ranks' chunks of a sector state may differ in length.
        shape, ranks = (int(comm.allreduce(len(states[0]))),), comm.Get_size()
    identity = identity_of(
        hamiltonian,
        shape,
        digest,
        times,
        method,
        rtol,
        max_step,
        observables,
        entropies,
        save_states,
        ranks,
        coefficients,
        sector,
    )
    return Run(
        os.fspath(save),
        identity,
        resume=resume,
        batch_size=len(states),
        length=len(states[0]),
        threads=threads,
        comm=comm,
        described=described,
    )
