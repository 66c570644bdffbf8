"""Results and checkpoints of an evolution in an HDF5 file: save, load, resume.

How a file stays consistent through a kill, a crash or a full disk
------------------------------------------------------------------
The file is laid out once, completely, when the run starts: every dataset of
the whole run (columns, kept states, two checkpoint slots, one digest per
record and the ``completed`` counter) is allocated at its final size with a
contiguous layout. That layout is written to a temporary file in the same
folder, flushed, fsync'ed and renamed over the target (rename is atomic), so
the file either does not exist or is a complete empty run.

After that HDF5 never writes to the file again: a record is raw bytes written
with ``pwrite`` at the fixed offsets of its rows, so no HDF5 metadata (object
headers, B-trees, the superblock) is ever rewritten while a run is killed.
A record i is made visible in this order:

1. its columns, its state (into its row of ``states``, or into checkpoint
   slot i % 2, which the latest complete record does not use) and their
   SHA-256 digests;
2. fsync: the record is on disk before anything refers to it;
3. the 8-byte counter ``completed`` = i + 1, in one aligned write, then fsync.

A kill or power loss before step 3 leaves the counter at i: the half-written
record lies beyond it and is never read (a resumed run writes it again). A
counter update is one write within one disk sector, so it is old or new,
never torn. Readers check the digests of every record they return and the
metadata checksums of the HDF5 format (version 2 object headers), so a
corrupt or truncated file raises an error naming it instead of giving wrong
numbers. A write error (a full disk, lost permissions) is raised as an
OSError naming the file; the counter still points at the last complete record.

One process writes a run at a time: it holds an flock on ``.NAME.lock`` beside the file
(which names its pid) from before it looks for the file until it closes it, and a second
writer is refused at once with that pid. The kernel drops the lock when the writer dies; the
next writer then also removes the temporaries that a writer killed while laying out the file
left beside it.

Across MPI ranks rank 0 writes the columns, the digests and the counter; each
rank writes its chunk of every state, and fsyncs it before rank 0 moves the
counter. When h5py was built for parallel HDF5 (a sign of a file system that
many ranks share and may write into) the chunks go into the results file, each
rank's at its own page-aligned offset and no page written by two ranks;
otherwise each rank keeps its chunks in a file of its own (``run.h5.rank2of4``).
The ranks write with pwrite either way, so the order above holds for both. A
resume needs the same number of ranks; rank 0 holds the lock for all of them.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import math
import os
import re
import secrets
import socket
import sys
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path
from typing import Any, Union

import numpy as np

from spinflux._results import Evolution

__all__ = ["load"]

PathLike = Union[str, "os.PathLike[str]"]
SaveStates = Union[str, int]

_FORMAT_VERSION = 1
_FORMAT = f"spinflux run {_FORMAT_VERSION}"
# The coefficient digest of a driven run saved before every node of its steps was kept.
_UNPROVEN = "unproven"
_ALIGN = 4096
# One pwrite or pread moves at most this many bytes (Linux stops at about 2 GiB).
_IO_BLOCK = 1 << 30
_C16 = np.dtype("<c16")
_F8 = np.dtype("<f8")
_I8 = np.dtype("<i8")
_U1 = np.dtype("u1")


def _h5py() -> Any:
    try:
        import h5py
    except ImportError as err:
        raise ImportError(
            "saving and loading runs needs h5py: pip install 'spinflux[hdf5]' (or pip install h5py)"
        ) from err
    return h5py


def check_save_states(save_states: object, num_times: int) -> np.ndarray:
    """The time indices whose states are kept: "last", "all" or every k-th (and the last)."""
    if save_states == "last":
        return np.array([num_times - 1], dtype=_I8)
    if save_states == "all":
        return np.arange(num_times, dtype=_I8)
    if isinstance(save_states, bool) or not isinstance(save_states, (int, np.integer)):
        raise ValueError(
            f"save_states must be 'last', 'all' or a positive int k (every k-th time), "
            f"not {save_states!r}"
        )
    if save_states < 1:
        raise ValueError(f"save_states={save_states!r}: every k-th time needs k >= 1")
    return np.union1d(np.arange(0, num_times, int(save_states)), [num_times - 1]).astype(_I8)


def _name_check(kind: str, name: str) -> None:
    if not name or "/" in name or name == ".":
        raise ValueError(
            f"{kind} name {name!r} cannot be saved: HDF5 names must be non-empty and hold no '/'"
        )


def _sha256(*parts: bytes | memoryview) -> bytes:
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part)
    return digest.digest()


def _bytes(a: np.ndarray) -> memoryview:
    return np.ascontiguousarray(a).data.cast("B")


@dataclass(frozen=True)
class RunIdentity:
    """What a file's results depend on; a resume must bring the same."""

    hamiltonian: str
    # For H(t) the SHA-256 of its coefficients at every node of every step, "" for a constant
    # H, _UNPROVEN for a file that kept them only at a few times per interval.
    coefficients: str
    max_step: float
    psi_shape: tuple[int, ...]
    psi_sha256: str
    method: str
    rtol: float
    times: np.ndarray
    observables: dict[str, str]  # name -> operator text
    entropies: dict[str, list[int]]
    hermitian: dict[str, bool]
    save_states: str
    ranks: int  # 0: one process; else the MPI ranks, one state file each

    def digest(self) -> str:
        """SHA-256 of everything that identifies the run; its state files carry it."""
        fields = {k: v for k, v in vars(self).items() if k != "times"}
        text = json.dumps(fields, sort_keys=True, default=list)
        return _sha256(text.encode(), _bytes(self.times)).hex()

    def refusal(self, other: RunIdentity) -> str | None:
        """Why a file made with ``other`` cannot be resumed by a call with self, or None."""
        if other.ranks != self.ranks:
            return (
                f"it was written by {_by(other.ranks)}, this call runs {_by(self.ranks)}: "
                "resume it with as many ranks as wrote it"
            )
        if other.hamiltonian != self.hamiltonian:
            theirs, ours = _difference(other.hamiltonian, self.hamiltonian)
            return (
                f"it belongs to another Hamiltonian: the file has H = {theirs}, "
                f"this call H = {ours}"
            )
        if other.max_step != self.max_step and not (
            math.isnan(other.max_step) and math.isnan(self.max_step)
        ):
            return f"it was run with max_step={other.max_step!r}, this call gives {self.max_step!r}"
        if (other.psi_shape, other.psi_sha256) != (self.psi_shape, self.psi_sha256):
            return (
                f"it belongs to another initial state psi: the file has psi of shape "
                f"{other.psi_shape} with SHA-256 {other.psi_sha256[:16]}..., this call one of "
                f"shape {self.psi_shape} with SHA-256 {self.psi_sha256[:16]}..."
            )
        if other.method != self.method:
            return f"it was run with method={other.method!r}, this call uses {self.method!r}"
        if other.rtol != self.rtol:
            return f"it was run with rtol={other.rtol!r}, this call gives {self.rtol!r}"
        if other.times.shape != self.times.shape or not np.array_equal(other.times, self.times):
            return (
                f"it has another time grid: the file {_grid(other.times, self.times)}, "
                f"this call {_grid(self.times, other.times)}"
            )
        # The coefficients' digest depends on max_step and the times too: checked after them.
        if other.coefficients == _UNPROVEN:
            return (
                "its file holds H(t)'s coefficients only at four times per output interval, "
                "too few to show that this call's H(t) is the same: start the run again in a "
                "new file (load(..., partial=True) reads the times it holds)"
            )
        if other.coefficients != self.coefficients:
            return (
                "it belongs to another Hamiltonian: the same terms, other coefficient "
                "functions of t (their values differ at a node of the steps)"
            )
        if (other.observables, other.entropies) != (self.observables, self.entropies):
            return (
                f"it has other columns: the file has observables {sorted(other.observables)} "
                f"and entropies {sorted(other.entropies)}, this call {sorted(self.observables)} "
                f"and {sorted(self.entropies)} (or the same names for other operators or qubits)"
            )
        if other.save_states != self.save_states:
            return (
                f"it keeps states save_states={other.save_states!r}, "
                f"this call asks for {self.save_states!r}"
            )
        return None


def _by(ranks: int) -> str:
    """Who writes a run: ranks 0 is one process (spinflux.evolve)."""
    if ranks == 0:
        return "spinflux.evolve in one process"
    return f"spinflux.mpi.evolve over {ranks} MPI rank(s)"


def _difference(a: str, b: str, width: int = 60) -> tuple[str, str]:
    """The two texts around their first difference, as reprs with '...' for what is left out."""
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    start = max(0, at - width // 2)

    def cut(text: str) -> str:
        piece = text[start : start + width]
        return ("..." if start else "") + repr(piece) + ("..." if start + width < len(text) else "")

    return cut(a), cut(b)


def _grid(times: np.ndarray, other: np.ndarray) -> str:
    text = f"{len(times)} times from {float(times[0])!r} to {float(times[-1])!r}"
    if len(times) == len(other):
        k = int(np.flatnonzero(times != other)[0])
        text += f" with t[{k}] = {float(times[k])!r}"
    return text


def describe_hamiltonian(hamiltonian: Any) -> str:
    """H's terms as text (for H(t), each part's with its coefficient's name)."""
    if not hasattr(hamiltonian, "parts"):
        return str(hamiltonian)
    lines = []
    for op, coeff in hamiltonian.parts:
        name = repr(coeff) if not callable(coeff) else f"<{getattr(coeff, '__qualname__', coeff)}>"
        lines.append(f"({name}) * ({op})")
    return "\n".join(lines)


def identity_of(
    hamiltonian: Any,
    psi_shape: tuple[int, ...],
    psi_sha256: str,
    times: np.ndarray,
    method: str,
    rtol: float,
    max_step: float | None,
    observables: Mapping[str, Any],
    entropies: Mapping[str, Sequence[int]],
    save_states: object,
    ranks: int = 0,
    coefficients: str = "",
) -> RunIdentity:
    """coefficients: for H(t), the digest of every coefficient value its steps use."""
    for name in observables:
        _name_check("observable", name)
    for name in entropies:
        _name_check("entropy", name)
    assert coefficients or not hasattr(hamiltonian, "parts"), "H(t) needs its digest"
    return RunIdentity(
        hamiltonian=describe_hamiltonian(hamiltonian),
        coefficients=coefficients,
        max_step=math.nan if max_step is None else float(max_step),
        psi_shape=tuple(int(d) for d in psi_shape),
        psi_sha256=psi_sha256,
        method=method,
        rtol=float(rtol),
        times=np.asarray(times, dtype=_F8),
        observables={name: str(op) for name, op in observables.items()},
        entropies={name: [int(q) for q in qubits] for name, qubits in entropies.items()},
        hermitian={name: bool(op.is_hermitian()) for name, op in observables.items()},
        save_states=str(save_states),
        ranks=ranks,
    )


def psi_digest(states: Sequence[np.ndarray], batch: bool) -> str:
    """SHA-256 of psi's complex128 bytes in C order (for a batch, of the (2**n, B) array)."""
    array = np.stack(states, axis=1) if batch else states[0]
    return _sha256(_bytes(array.astype(_C16, copy=False))).hex()


# -- the layout ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Layout:
    """The datasets of a run: columns (T, B) and their digests in the results file, states and
    their digests in the state file (the results file itself in a single process)."""

    num_times: int
    batch_size: int
    length: int  # amplitudes per state in the state file (a rank's chunk in a file per rank)
    rows: np.ndarray  # the time indices whose states are kept
    column_names: tuple[str, ...]  # "overlaps", "loschmidt_echo", "observables/x", "entropies/y"
    column_types: tuple[np.dtype, ...]
    parts: int = 1  # ranks whose chunks share each state (each with its own digest)

    @property
    def part_length(self) -> int:
        return self.length // self.parts

    @property
    def records(self) -> int:
        return self.num_times * self.batch_size

    @property
    def needs_checkpoint(self) -> bool:
        return len(self.rows) < self.num_times

    def datasets(self, columns: bool, states: bool) -> dict[str, tuple[tuple[int, ...], np.dtype]]:
        table: dict[str, tuple[tuple[int, ...], np.dtype]] = {}
        if columns:
            table["completed"] = ((1,), _I8)
            for name, dtype in zip(self.column_names, self.column_types):
                table[name] = ((self.num_times, self.batch_size), dtype)
            table["record_sha256"] = ((self.records, 32), _U1)
        if states:
            table["states"] = ((len(self.rows), self.batch_size, self.length), _C16)
            table["state_sha256"] = ((len(self.rows), self.batch_size, self.parts, 32), _U1)
            if self.needs_checkpoint:
                table["checkpoint"] = ((2, self.length), _C16)
                table["checkpoint_record"] = ((2,), _I8)
                table["checkpoint_sha256"] = ((2, self.parts, 32), _U1)
        return table

    def row_of(self, k: int) -> int | None:
        """The row of states that keeps time index k, if any."""
        row = int(np.searchsorted(self.rows, k))
        return row if row < len(self.rows) and self.rows[row] == k else None


def _layout(identity: RunIdentity, batch_size: int, length: int, parts: int = 1) -> _Layout:
    names = ["overlaps", "loschmidt_echo"]
    types = [_C16, _F8]
    for name, hermitian in identity.hermitian.items():
        names.append(f"observables/{name}")
        types.append(_F8 if hermitian else _C16)
    for name in identity.entropies:
        names.append(f"entropies/{name}")
        types.append(_F8)
    return _Layout(
        num_times=len(identity.times),
        batch_size=batch_size,
        length=length,
        rows=check_save_states(_parse_save_states(identity.save_states), len(identity.times)),
        column_names=tuple(names),
        column_types=tuple(types),
        parts=parts,
    )


def _parse_save_states(text: str) -> SaveStates:
    return text if text in ("last", "all") else int(text)


def _record_digest(row: Sequence[Any], types: Sequence[np.dtype]) -> bytes:
    return _sha256(*(_bytes(np.array([v], dtype=t)) for v, t in zip(row, types)))


def _attributes(
    identity: RunIdentity, layout: _Layout, threads: int, states_here: bool = True
) -> dict[str, Any]:
    return {
        "format": _FORMAT,
        "hamiltonian": identity.hamiltonian,
        "node_coefficients_sha256": identity.coefficients,
        "max_step": identity.max_step,
        "psi": (
            f"complex128 array of shape {identity.psi_shape}, SHA-256 of its bytes in C order "
            + (f"(of the digests of its {identity.ranks} chunks) " if identity.ranks else "")
            + identity.psi_sha256
        ),
        "psi_shape": np.array(identity.psi_shape, dtype=_I8),
        "psi_sha256": identity.psi_sha256,
        "method": identity.method,
        "rtol": identity.rtol,
        "save_states": identity.save_states,
        "spinflux_version": metadata.version("spinflux"),
        "threads": threads,
        "ranks": identity.ranks,
        "batch_size": layout.batch_size,
        "state_length": layout.length,
        "state_parts": layout.parts,
        "states_here": states_here,
        "observables": json.dumps(identity.observables),
        "entropies": json.dumps(identity.entropies),
        "hermitian": json.dumps(identity.hermitian),
    }


def _identity_from(path: str, attrs: Any, times: np.ndarray) -> RunIdentity:
    try:
        if attrs["format"] != _FORMAT:
            raise KeyError("format")
        return RunIdentity(
            hamiltonian=str(attrs["hamiltonian"]),
            coefficients=_coefficients_from(attrs),
            max_step=float(attrs["max_step"]),
            psi_shape=tuple(int(d) for d in attrs["psi_shape"]),
            psi_sha256=str(attrs["psi_sha256"]),
            method=str(attrs["method"]),
            rtol=float(attrs["rtol"]),
            times=times,
            observables=json.loads(attrs["observables"]),
            entropies=json.loads(attrs["entropies"]),
            hermitian=json.loads(attrs["hermitian"]),
            save_states=str(attrs["save_states"]),
            ranks=int(attrs["ranks"]),
        )
    except (KeyError, ValueError, TypeError) as err:
        raise OSError(
            f"{path} is not a spinflux run file (attribute {err} missing or bad)"
        ) from None


def _state_shape(path: str, attrs: Mapping[str, Any]) -> tuple[int, int, int]:
    """The columns per file, the amplitudes per state and the ranks' parts of each state."""
    try:
        return (
            int(attrs["batch_size"]),
            int(attrs["state_length"]),
            int(attrs.get("state_parts", 1)),
        )
    except (KeyError, ValueError, TypeError) as err:
        raise OSError(
            f"{path} is not a spinflux run file (attribute {err} missing or bad)"
        ) from None


def _coefficients_from(attrs: Any) -> str:
    """The file's digest of H(t)'s coefficients; files written before it was taken at every
    node of the steps hold only one of a few times per interval, which proves nothing."""
    if "node_coefficients_sha256" in attrs:
        return str(attrs["node_coefficients_sha256"])
    return "" if attrs["coefficients_sha256"] == "" else _UNPROVEN


def one_file_across_ranks() -> bool:
    """Whether a run across ranks keeps its states in the results file: when h5py was built
    with MPI, a sign of a parallel file system that many ranks may write into."""
    return bool(_h5py().get_config().mpi)


def _states_here(path: str) -> bool:
    """Whether the results file at path holds the states (else each rank's file does)."""
    with _open_h5(path) as f:
        return bool(f.attrs.get("states_here", True))


def shard_path(path: str, rank: int, ranks: int) -> str:
    """The file that holds rank's chunks of the states of a run over ranks MPI ranks."""
    return f"{path}.rank{rank}of{ranks}"


def _create(
    path: str,
    layout: _Layout,
    attrs: Mapping[str, Any],
    times: np.ndarray | None,
    states: bool,
) -> None:
    """Lays out the whole file in a temporary beside path, then renames it into place."""
    h5py = _h5py()
    target = Path(path)
    folder = target.resolve().parent
    # Beside the target, so that the rename stays on one file system; the
    # permissions follow the umask like those of any new file.
    temp = str(_temporary(target))
    try:
        os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    except OSError as err:
        raise OSError(err.errno, f"cannot create {path}: {err.strerror}", path) from None
    try:
        with h5py.File(
            temp,
            "w",
            libver=("v108", "v108"),  # checksummed metadata, readable by HDF5 1.8 and later
            alignment_threshold=1,
            alignment_interval=_ALIGN,
        ) as f:
            for name, (shape, dtype) in layout.datasets(times is not None, states).items():
                dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
                dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
                dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
                f.create_dataset(name, shape=shape, dtype=dtype, dcpl=dcpl)
            f.create_dataset("state_rows", data=layout.rows)
            if times is not None:
                f.create_dataset("times", data=times)
                f["completed"][0] = 0
            if states and layout.needs_checkpoint:
                f["checkpoint_record"][:] = -1
            for key, value in attrs.items():
                f.attrs[key] = value
            f.attrs["header_sha256"] = _header_digest(f)
            f.attrs["attributes_sha256"] = _attributes_digest(f.attrs)
            _write_fixed(f, "run_attributes", _attributes_text(f.attrs))
        with open(temp, "rb+") as raw:
            os.fsync(raw.fileno())
        os.replace(temp, target)
        dir_fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    except OSError as err:
        _remove(temp)
        raise OSError(err.errno, f"cannot create {path}: {err.strerror or err}", path) from None
    except BaseException:
        _remove(temp)
        raise


def _temporary(target: Path) -> Path:
    """A new name for the file that _create lays out before it becomes target."""
    name = f".{target.name}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
    return target.resolve().parent / name


def _remove_orphans(path: str) -> None:
    """Removes the temporaries beside path that writers left when they died laying it out
    (a kill, a crash), with a warning for each; those of processes still alive are kept.

    Called with the run's lock held, which every writer takes before it lays out a file."""
    target = Path(path)
    folder = target.resolve().parent
    pattern = re.compile(rf"\.{re.escape(target.name)}\.([0-9]+)\.[0-9a-f]{{8}}\.tmp")
    with contextlib.suppress(OSError):  # a folder that cannot be listed has none to remove
        for entry in os.scandir(folder):
            match = pattern.fullmatch(entry.name)
            if match is None or _alive(int(match.group(1))):
                continue
            try:
                size = entry.stat().st_size
                os.unlink(entry.path)
            except FileNotFoundError:
                continue
            except OSError as err:
                warnings.warn(
                    f"cannot remove {entry.path}, left by process {match.group(1)} that "
                    f"died laying out {path}: {err.strerror}",
                    stacklevel=_outside_level(),
                )
                continue
            warnings.warn(
                f"removed {entry.path} ({size} bytes), left by process {match.group(1)} that "
                f"died laying out {path}",
                stacklevel=_outside_level(),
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


def _outside_level() -> int:
    """The stacklevel of warnings.warn, called from here, that names the caller's line
    outside the package."""
    package = os.path.dirname(os.path.abspath(__file__))
    frame, level = sys._getframe(1), 1
    while frame.f_back is not None and os.path.dirname(frame.f_code.co_filename) == package:
        frame, level = frame.f_back, level + 1
    return level


def _remove(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _header_digest(f: Any) -> str:
    """Digest of the data written once when the file is laid out (f an h5py File or a
    _Reader)."""
    read = f.read if isinstance(f, _Reader) else (lambda name: f[name][()])
    parts = [_bytes(read("state_rows"))]
    if "times" in f:
        parts.append(_bytes(read("times")))
    return _sha256(*parts).hex()


def _plain(value: Any) -> Any:
    """An attribute's value as h5py reads it back, as plain Python (for its digest)."""
    if isinstance(value, bytes):
        return value.decode(errors="replace")
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    return value


def _attributes_digest(attrs: Mapping[str, Any]) -> str:
    """Digest of a file's attributes but itself (and their copy): HDF5 keeps their text (in
    its global heap) without a checksum of its own."""
    plain = {
        k: _plain(v) for k, v in attrs.items() if k not in ("attributes_sha256", "run_attributes")
    }
    return _sha256(json.dumps(plain, sort_keys=True).encode()).hex()


def _attributes_text(attrs: Mapping[str, Any]) -> str:
    """Every attribute as JSON, for the copy that spinflux reads."""
    return json.dumps({k: _plain(v) for k, v in attrs.items()}, sort_keys=True)


def _write_fixed(f: Any, key: str, text: str) -> None:
    """A string attribute of fixed length: kept in the object's checksummed storage, not in
    the global heap, which HDF5 parses without a checksum (and where some damage makes it
    loop for ever)."""
    data = text.encode()
    f.attrs.create(key, data=np.bytes_(data or b"\0"), dtype=_h5py().string_dtype(
        "utf-8", max(1, len(data))))


def _read_attributes(f: Any) -> dict[str, Any]:
    """A file's attributes as plain values: from their fixed-length copy where the file has
    one (the string attributes beside it are for other readers), else each in turn."""
    if "run_attributes" in f.attrs:
        copy = json.loads(_plain(f.attrs["run_attributes"]))
        if not isinstance(copy, dict):
            raise ValueError("run_attributes is not a JSON object")
        return copy
    return {k: _plain(v) for k, v in f.attrs.items()}


class _Reader:
    """A run file open for reading: its attributes as plain values, and its datasets read
    with h5py's errors on a damaged file (a bad checksum or heap, an object that will not
    open) raised as the OSError that names the file and what failed."""

    def __init__(self, path: str, f: Any) -> None:
        self.path = path
        self._f = f
        try:
            self.attrs: dict[str, Any] = _read_attributes(f)
        except Exception as err:
            raise OSError(f"{path} is corrupt: its attributes cannot be read ({err})") from None

    def __enter__(self) -> _Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._f.close()

    def __contains__(self, name: str) -> bool:
        return self.dataset(name) is not None

    def _existing(self, name: str) -> Any:
        dset = self.dataset(name)
        if dset is None:
            raise OSError(f"{self.path} is not a complete spinflux run file: it has no {name}")
        return dset

    def dataset(self, name: str) -> Any:
        """The h5py dataset of that name, or None where there is none."""
        try:
            return self._f.get(name)
        except Exception as err:
            raise OSError(f"{self.path} is corrupt: its {name} cannot be opened ({err})") from None

    def shape(self, name: str) -> tuple[int, ...]:
        return tuple(self._existing(name).shape)

    def read(self, name: str, index: Any = ()) -> np.ndarray:
        dset = self._existing(name)
        try:
            return np.asarray(dset[index])
        except Exception as err:
            raise OSError(f"{self.path} is corrupt: its {name} cannot be read ({err})") from None


def _open_h5(path: str) -> _Reader:
    h5py = _h5py()
    try:
        f = h5py.File(path, "r", locking=False)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"no such run file: {path}", path) from None
    except Exception as err:
        raise OSError(
            f"{path} is not a readable HDF5 file (truncated or corrupt?): {err}"
        ) from None
    try:
        reader = _Reader(path, f)
        attrs = reader.attrs
        if attrs.get("format") != _FORMAT:
            raise OSError(_format_refusal(path, attrs.get("format")))
        # Files written before the attributes had a digest have none to check.
        digest = _attributes_digest(attrs)
        if attrs.get("attributes_sha256", digest) != digest:
            raise OSError(f"{path} is corrupt: its attributes fail their digest")
        if attrs.get("header_sha256") != _header_digest(reader):
            raise OSError(f"{path} is corrupt: its times or state rows fail their digest")
    except BaseException:
        f.close()
        raise
    return reader


def _format_refusal(path: str, written: object) -> str:
    """Why a file whose format attribute is not this version's cannot be read."""
    match = re.fullmatch(r"spinflux run ([0-9]+)", written) if isinstance(written, str) else None
    if match is None:
        return f"{path} is not a spinflux run file"
    version = int(match.group(1))
    newer = version > _FORMAT_VERSION
    return (
        f"{path} was written by {'a newer' if newer else 'an older'} spinflux (format "
        f"{version}); this one reads format {_FORMAT_VERSION}"
        + (": upgrade spinflux to read it" if newer else "")
    )


# -- one writer per run ----------------------------------------------------------------------------


class _RunLock:
    """Held by the one process that writes a run, for as long as it writes.

    An flock on a file beside the run, ``.NAME.lock``, which holds the writer's pid and host:
    not a POSIX record lock (closing any descriptor of the file, as h5py does whenever it
    reads it, drops those of the whole process), and not on the run file itself (HDF5 readers
    take a shared flock there, so a reader would keep the writer out, and the writer every
    reader). The kernel drops it when the writer dies, however it dies; the next writer
    takes the file over.
    """

    def __init__(self, path: str) -> None:
        import fcntl  # POSIX only, as pwrite is

        target = Path(path)
        # Named after the file itself, so that every path to it (a symlink, another
        # relative path) takes the same lock.
        real = target.resolve()
        self.path = str(real.parent / f".{real.name}.lock")
        self.fd = -1
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            except OSError as err:
                what = f"cannot open {path} for writing" if target.exists() else (
                    f"cannot create {path}"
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


# -- raw access to the laid-out file --------------------------------------------------------------


class _RawFile:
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
        try:
            with _open_h5(path) as f:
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
        view = _bytes(np.asarray(data, dtype=dtype))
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
        view = _bytes(out)
        position = offset + flat_index * dtype.itemsize
        done = 0
        while done < len(view):
            got = os.preadv(self.fd, [view[done : done + _IO_BLOCK]], position + done)
            if got == 0:
                raise OSError(f"{self.path} is truncated: {name} ends early")
            done += got
        return out

    def sync(self) -> None:
        try:
            os.fsync(self.fd)
        except OSError as err:
            raise OSError(
                err.errno, f"writing a record to {self.path} failed: {err.strerror}", self.path
            ) from None


def _digest_bytes(digest: bytes) -> np.ndarray:
    return np.frombuffer(digest, dtype=_U1)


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
        self._lock: _RunLock | None = None
        self._results: _RawFile | None = None
        self._states: _RawFile | None = None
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
            self.shared = comm is not None and self._collective(
                lambda: _states_here(path) if exists else one_file_across_ranks(),
                root_only=True,
            )
            ranks = 1 if comm is None else comm.Get_size()
            parts = ranks if self.shared else 1
            self.layout = _layout(identity, batch_size, length * parts, parts)
            if comm is None:
                self._open_single(exists, threads)
            else:
                self._open_shared(exists, threads)
        except BaseException:
            self.close()
            raise

    def _take_lock(self) -> None:
        """The run's lock (rank 0 holds it for every rank), then the temporaries that writers
        which died while laying out a file left beside it."""
        self._lock = _RunLock(self.path)
        _remove_orphans(self.path)

    def _open_single(self, exists: bool, threads: int) -> None:
        layout = self.layout
        if not exists:
            attrs = {**_attributes(self.identity, layout, threads), **self.described}
            _create(self.path, layout, attrs, self.identity.times, states=True)
        self._check_header()
        self._results = self._states = _RawFile(self.path, layout.datasets(True, True))
        self.completed = int(self._results.read("completed", 0, 1)[0])

    def _open_shared(self, exists: bool, threads: int) -> None:
        layout = self.layout
        ranks, rank = self.identity.ranks, self.comm.Get_rank()
        shard = shard_path(self.path, rank, ranks)

        def results() -> int:
            if not exists:
                attrs = _attributes(self.identity, layout, threads, self.shared)
                _create(self.path, layout, attrs, self.identity.times, states=self.shared)
            self._check_header()
            self._results = _RawFile(self.path, layout.datasets(True, self.shared))
            return int(self._results.read("completed", 0, 1)[0])

        self.completed = self._collective(results, root_only=True)
        if self.shared:
            # Every rank writes its chunk of each state into the results file; only rank 0
            # writes anything else there.
            def chunks() -> None:
                self._states = self._results or _RawFile(self.path, layout.datasets(False, True))

            self._collective(chunks)
            return

        def states() -> None:
            _remove_orphans(shard)
            if not exists or (self.completed == 0 and not os.path.exists(shard)):
                attrs = {"format": _FORMAT, "ranks": ranks, "run_sha256": self.identity.digest()}
                _create(shard, layout, attrs, None, states=True)
            self._states = _RawFile(shard, layout.datasets(False, True))
            with _open_h5(shard) as f:
                if f.attrs.get("run_sha256") != self.identity.digest():
                    raise OSError(f"{shard} belongs to another run than {self.path}")

        self._collective(states)

    def _check_header(self) -> None:
        with _open_h5(self.path) as f:
            times = np.asarray(f.read("times"), dtype=_F8)
            theirs = _identity_from(self.path, f.attrs, times)
            shape = _state_shape(self.path, f.attrs)[:2]
        refusal = self.identity.refusal(theirs)
        if refusal is None and shape != (self.layout.batch_size, self.layout.length):
            refusal = f"its states have {shape[1]} amplitudes in {shape[0]} column(s) per file"
        if refusal is not None:
            raise ValueError(f"cannot resume {self.path}: {refusal}")

    def _collective(self, work: Any, root_only: bool = False) -> Any:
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
        layout = self.layout
        num_times = layout.num_times

        def columns() -> list[list[Any]]:
            raw = self._results
            assert raw is not None
            rows = []
            for i in range(count):
                b, k = divmod(i, num_times)
                flat = k * layout.batch_size + b
                row = [raw.read(name, flat, 1)[0] for name in layout.column_names]
                if raw.read("record_sha256", i * 32, 32).tobytes() != _record_digest(
                    row, layout.column_types
                ):
                    raise OSError(f"{self.path} is corrupt: record {i} fails its digest")
                rows.append(row)
            return rows

        num_values = len(values)
        for i, row in enumerate(self._collective(columns, root_only=True)):
            b, k = divmod(i, num_times)
            overlaps[k, b] = row[0]
            values[:, k, b] = row[2 : 2 + num_values]
            entropy[:, k, b] = row[2 + num_values :]
        last = divmod(count - 1, num_times)[0]

        def states() -> list[np.ndarray]:
            done = [self._read_state(b * num_times + num_times - 1) for b in range(last)]
            return [*done, self._read_state(count - 1)]

        for b, state in enumerate(self._collective(states)):
            finals[b] = state
        return count

    def _read_state(self, index: int) -> np.ndarray:
        """The state of record index, checked against its digest."""
        raw = self._states
        assert raw is not None
        layout = self.layout
        b, k = divmod(index, layout.num_times)
        row = layout.row_of(k)
        part, size = (self.part, layout.part_length) if self.shared else (0, layout.length)
        if row is not None:
            flat = row * layout.batch_size + b
            state = raw.read("states", flat * layout.length + part * size, size)
            digest = raw.read("state_sha256", (flat * layout.parts + part) * 32, 32).tobytes()
        else:
            slot = index % 2
            if int(raw.read("checkpoint_record", slot, 1)[0]) != index:
                raise OSError(f"{raw.path} is corrupt: its checkpoint does not hold record {index}")
            state = raw.read("checkpoint", slot * layout.length + part * size, size)
            digest = raw.read("checkpoint_sha256", (slot * layout.parts + part) * 32, 32).tobytes()
        if digest != _sha256(_bytes(state)):
            raise OSError(f"{raw.path} is corrupt: the state of record {index} fails its digest")
        return state

    # -- one record -------------------------------------------------------------------------------

    def write(
        self,
        index: int,
        state: np.ndarray,
        overlap: complex,
        values: np.ndarray | Sequence[complex],
        entropies: np.ndarray | Sequence[float],
    ) -> None:
        """Writes record index and makes it visible (see the module's notes for the order)."""
        layout = self.layout
        b, k = divmod(index, layout.num_times)

        row = layout.row_of(k)
        # Slot index % 2: the latest complete record, index - 1, uses the other one.
        name, flat = (
            ("states", row * layout.batch_size + b)
            if row is not None
            else ("checkpoint", index % 2)
        )
        digest_name = "state_sha256" if row is not None else "checkpoint_sha256"

        def write_digests(raw: _RawFile, digests: Sequence[bytes]) -> None:
            raw.write(digest_name, flat * layout.parts * 32, _digest_bytes(b"".join(digests)))
            if row is None:
                raw.write("checkpoint_record", flat, [index])

        def write_state() -> bytes:
            raw = self._states
            assert raw is not None
            part = self.part if self.shared else 0
            raw.write(name, flat * layout.length + part * len(state), state)
            digest = _sha256(_bytes(state))
            if not self.shared:
                write_digests(raw, [digest])
            if raw is not self._results:
                raw.sync()
            return digest

        digest = self._collective(write_state)
        # In one file rank 0 writes every rank's digest, so that no two ranks write a page.
        digests = self.comm.gather(digest, root=0) if self.shared else None
        hermitian = self.identity.hermitian.values()
        cells: list[Any] = [complex(overlap), float(np.abs(np.complex128(overlap)) ** 2)]
        cells += [v.real if h else v for v, h in zip(values, hermitian)]
        cells += list(entropies)

        def commit() -> None:
            raw = self._results
            assert raw is not None
            if digests is not None:
                write_digests(raw, digests)
            flat = k * layout.batch_size + b
            for name, value in zip(layout.column_names, cells):
                raw.write(name, flat, [value])
            raw.write(
                "record_sha256",
                index * 32,
                _digest_bytes(_record_digest(cells, layout.column_types)),
            )
            raw.sync()
            raw.write("completed", 0, [index + 1])
            raw.sync()

        self._collective(commit, root_only=True)
        self.completed = index + 1


# -- reading a file -----------------------------------------------------------------------------


def load(path: PathLike, *, partial: bool = False) -> Any:
    """The :class:`Evolution` that ``evolve(..., save=path)`` returned, from the file alone.

    Every record is checked against its digest before it is returned.

    Parameters
    ----------
    path : str or os.PathLike
        A results file written by :func:`evolve` (or :func:`spinflux.mpi.evolve`)
        with ``save=``.
    partial : bool, default False
        Accept a run that stopped before its end (or is still running): the
        times done so far are returned, with the state at the last of them (for
        a batch, the columns whose every time is done).

    Returns
    -------
    Evolution
        The times, the kept final state, the overlaps, observables and
        entropies, as :func:`evolve` returned them.

    Raises
    ------
    ImportError
        h5py is not installed.
    OSError
        The file cannot be read, is not a run file, or is corrupt or truncated
        (the message names it).
    ValueError
        The run is not complete and ``partial`` is False.
    """
    name = os.fspath(path)
    with _open_h5(name) as f:
        times = np.asarray(f.read("times"), dtype=_F8)
        identity = _identity_from(name, f.attrs, times)
        batch = len(identity.psi_shape) == 2
        layout = _layout(identity, *_state_shape(name, f.attrs))
        count = int(f.read("completed", 0))
        columns = {
            c: np.asarray(f.read(c), dtype=t)
            for c, t in zip(layout.column_names, layout.column_types)
        }
        digests = np.asarray(f.read("record_sha256"), dtype=_U1)
        if not 0 <= count <= layout.records:
            raise OSError(f"{name} is corrupt: it claims {count} of {layout.records} records")
        for i in range(count):
            b, k = divmod(i, layout.num_times)
            row = [columns[c][k, b] for c in layout.column_names]
            if digests[i].tobytes() != _record_digest(row, layout.column_types):
                raise OSError(f"{name} is corrupt: record {i} fails its digest")
        if count < layout.records and not partial:
            raise ValueError(
                f"{name} holds {count} of the run's {layout.records} records (it stopped or is "
                "still running): resume it with resume=True, or load(..., partial=True) for the "
                "records so far"
            )
        ends = _done_records(name, layout, count, batch)
        states = _read_states(name, f, identity, layout, ends)

    rows, cols = (count, 1) if not batch else (layout.num_times, len(ends))

    def column(c: str) -> np.ndarray:
        a = columns[c][:rows, :cols]
        return a.copy() if batch else a[:, 0].copy()

    if not batch:
        final = states[0]
    elif states:
        final = np.stack(states, axis=1)
    else:
        final = np.empty((identity.psi_shape[0], 0), dtype=_C16)
    return Evolution(
        times=times[:rows].copy(),
        state=final,
        overlaps=column("overlaps"),
        observables={n: column(f"observables/{n}") for n in identity.observables},
        entropies={n: column(f"entropies/{n}") for n in identity.entropies},
    )


def _done_records(name: str, layout: _Layout, count: int, batch: bool) -> list[int]:
    """The records whose states a load returns: the last one of each finished column (or, for
    a single state, the last record done)."""
    if not batch:
        if count == 0:
            raise ValueError(f"{name} holds no complete record yet")
        return [count - 1]
    done = count // layout.num_times
    return [b * layout.num_times + layout.num_times - 1 for b in range(done)]


def _read_states(
    name: str, f: _Reader, identity: RunIdentity, layout: _Layout, records: Sequence[int]
) -> list[np.ndarray]:
    """The states of the given records, whole (the ranks' chunks joined), digests checked."""
    ranks = identity.ranks
    if bool(f.attrs.get("states_here", True)):
        return [_state_of(name, f, layout, i) for i in records]
    chunks: list[list[np.ndarray]] = [[] for _ in records]
    for rank in range(ranks):
        shard = shard_path(name, rank, ranks)
        with _open_h5(shard) as g:
            if g.attrs.get("run_sha256") != identity.digest():
                raise OSError(f"{shard} does not belong to the run in {name}")
            for j, i in enumerate(records):
                chunks[j].append(_state_of(shard, g, layout, i))
    return [np.concatenate(parts) for parts in chunks]


def _state_of(name: str, f: _Reader, layout: _Layout, index: int) -> np.ndarray:
    b, k = divmod(index, layout.num_times)
    row = layout.row_of(k)
    if row is not None:
        state = np.asarray(f.read("states", (row, b)), dtype=_C16)
        digests = np.asarray(f.read("state_sha256", (row, b)), dtype=_U1)
    else:
        slot = index % 2
        if int(f.read("checkpoint_record", slot)) != index:
            raise OSError(f"{name} is corrupt: its checkpoint does not hold record {index}")
        state = np.asarray(f.read("checkpoint", slot), dtype=_C16)
        digests = np.asarray(f.read("checkpoint_sha256", slot), dtype=_U1)
    expected = (layout.parts, 32)
    if state.shape != (layout.length,) or digests.shape != expected:
        raise OSError(f"{name} is not laid out as a spinflux run file (its states)")
    size = layout.part_length
    for part, digest in enumerate(digests):
        if digest.tobytes() != _sha256(_bytes(state[part * size : (part + 1) * size])):
            raise OSError(f"{name} is corrupt: the state of record {index} fails its digest")
    return state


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
) -> Run | None:
    """The file for an evolve call's save=, resume= and save_states= arguments (None without
    save=; resume= and save_states= need it). coefficients: for H(t), the digest of every
    coefficient value its steps use (the driven stepper's)."""
    if save is None:
        if resume is not False or save_states != "last":
            raise ValueError("resume= and save_states= need save=, the file of the run")
        return None
    if not isinstance(save, (str, os.PathLike)):
        raise TypeError(f"save must be a path (str or os.PathLike), not {type(save).__name__}")
    if not isinstance(resume, bool):
        raise TypeError(f"resume must be True or False, not {resume!r}")
    check_save_states(save_states, len(times))
    _h5py()
    if comm is None:
        shape: tuple[int, ...] = np.shape(np.stack(states, axis=1)) if batch else states[0].shape
        digest = psi_digest(states, batch)
        ranks = 0
    else:
        # The whole psi's digest: the digests of the ranks' chunks, in rank order.
        parts = comm.allgather(psi_digest(states, batch))
        digest = _sha256(*(bytes.fromhex(p) for p in parts)).hex()
        shape = (len(states[0]) * comm.Get_size(),)
        ranks = comm.Get_size()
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


def describe_file(path: PathLike) -> list[str]:
    """Header lines for a saved run's table: what it evolved, how, and how far it got."""
    name = os.fspath(path)
    with _open_h5(name) as f:
        attrs = f.attrs
        count, total = int(f.read("completed", 0)), f.shape("record_sha256")[0]
        try:
            text = str(attrs["hamiltonian"]).replace("\n", " + ")
            # A run of the command line says its model and initial state in its words.
            command = json.loads(attrs["command_line"]) if "command_line" in attrs else None
            lines = [
                f"{name}: {command['model']}" if command
                else f"{name}: H = {text if len(text) <= 300 else text[:300] + ' ...'}",
                f"initial state |{command['initial_state']}>" if command
                else f"psi: {attrs['psi']}",
                f"method {attrs['method']}, rtol {float(attrs['rtol']):g}, spinflux "
                f"{attrs['spinflux_version']}, {int(attrs['threads'])} thread(s)"
                + (f" on each of {int(attrs['ranks'])} MPI ranks" if int(attrs["ranks"]) else ""),
                "loschmidt_echo = |<psi(0)|psi(t)>|^2 / <psi|psi>^2",
            ]
            for key, label in (("observables", "observable"), ("entropies", "entropy of qubits")):
                for column, what in json.loads(attrs[key]).items():
                    lines.append(f"{column} = {label} {what}")
        except (KeyError, ValueError, TypeError, AttributeError) as err:
            raise OSError(
                f"{name} is not a spinflux run file (attribute {err} missing or bad)"
            ) from None
        if count < total:
            lines.append(f"stopped after {count} of {total} records: the times done so far")
    return lines
