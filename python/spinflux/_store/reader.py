"""Reading a run file: opening it with its digests checked, the one reader of a stored state,
and load and the header lines of show."""

from __future__ import annotations

import dataclasses
import errno
import json
import os
from collections.abc import Sequence
from typing import Any, Protocol, Union

import numpy as np

from spinflux._results import Evolution
from spinflux._sector import Sector
from spinflux._store.identity import C16, F8, U1, RunIdentity, as_bytes, sha256
from spinflux._store.layout import (
    FORMATS,
    Layout,
    attributes_digest,
    format_refusal,
    h5py,
    header_digest,
    identity_from,
    layout_of,
    not_a_run_file,
    read_attributes,
    record_digest,
    shard_path,
    state_shape,
)

PathLike = Union[str, "os.PathLike[str]"]


class Reader:
    """A run file open for reading: its attributes as plain values, and its datasets read
    with h5py's errors on a damaged file (a bad checksum or heap, an object that will not
    open) raised as the OSError that names the file and what failed."""

    def __init__(self, path: str, f: Any) -> None:
        self.path = path
        self._f = f
        try:
            self.attrs: dict[str, Any] = read_attributes(f)
        except Exception as err:
            raise OSError(f"{path} is corrupt: its attributes cannot be read ({err})") from None

    def __enter__(self) -> Reader:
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

    def read_at(self, name: str, index: tuple[Any, ...]) -> np.ndarray:
        return self.read(name, index)


def open_h5(path: str) -> Reader:
    """The run file at path, its format, attributes and header checked."""
    module = h5py()
    try:
        f = module.File(path, "r", locking=False)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"no such run file: {path}", path) from None
    except Exception as err:
        raise OSError(
            f"{path} is not a readable HDF5 file (truncated or corrupt?): {err}"
        ) from None
    try:
        reader = Reader(path, f)
        _check_header(reader)
    except BaseException:
        f.close()
        raise
    return reader


def _check_header(reader: Reader) -> None:
    path, attrs = reader.path, reader.attrs
    if attrs.get("format") not in FORMATS:
        raise OSError(format_refusal(path, attrs.get("format")))
    # Files written before the attributes had a digest have none to check.
    digest = attributes_digest(attrs)
    if attrs.get("attributes_sha256", digest) != digest:
        raise OSError(f"{path} is corrupt: its attributes fail their digest")
    rows = reader.read("state_rows")
    times = reader.read("times") if "times" in reader else None
    if attrs.get("header_sha256") != header_digest(rows, times):
        raise OSError(f"{path} is corrupt: its times or state rows fail their digest")


# -- records and states -------------------------------------------------------------------------


def check_record(path: str, index: int, row: Sequence[Any], digest: bytes, layout: Layout) -> None:
    """Refuses record index, its cells row, unless it matches its digest."""
    if digest != record_digest(row, layout.column_types):
        raise OSError(f"{path} is corrupt: record {index} fails its digest")


class StateFile(Protocol):
    """A file that holds states: read_at gives ``dataset[index]`` as NumPy indexes it, for an
    index of ints, the last perhaps a slice."""

    path: str

    def read_at(self, name: str, index: tuple[Any, ...]) -> np.ndarray: ...


def read_state(f: StateFile, layout: Layout, index: int, part: int | None = None) -> np.ndarray:
    """The state of record index, checked against its digests: the whole state in f, or with
    part only that rank's chunk of it (in a file whose states the ranks share)."""
    b, k = divmod(index, layout.num_times)
    row = layout.row_of(k)
    at: tuple[int, ...]
    if row is not None:
        amplitudes, digests, at = "states", "state_sha256", (row, b)
    else:
        slot = index % 2
        if int(f.read_at("checkpoint_record", (slot,))) != index:
            raise OSError(f"{f.path} is corrupt: its checkpoint does not hold record {index}")
        amplitudes, digests, at = "checkpoint", "checkpoint_sha256", (slot,)
    size = layout.part_length
    if part is None:
        length, parts = layout.length, layout.parts
        state = np.asarray(f.read_at(amplitudes, at), dtype=C16)
        sums = np.asarray(f.read_at(digests, at), dtype=U1)
    else:
        length, parts = size, 1
        state = np.asarray(f.read_at(amplitudes, (*at, slice(part * size, (part + 1) * size))))
        sums = np.asarray(f.read_at(digests, (*at, slice(part, part + 1))))
    if state.shape != (length,) or sums.shape != (parts, 32):
        raise OSError(f"{f.path} is not laid out as a spinflux run file (its states)")
    for j, digest in enumerate(sums):
        if digest.tobytes() != sha256(as_bytes(state[j * size : (j + 1) * size])):
            raise OSError(f"{f.path} is corrupt: the state of record {index} fails its digest")
    return state


# -- load -------------------------------------------------------------------------------------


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
        entropies, as :func:`evolve` returned them. For a run in a sector
        (``evolve(..., sector=S, save=path)``) the state holds the sector's
        amplitudes and ``sector`` is that sector (``S.embed(result.state)``
        gives the full-space state); for a run in the full space ``sector``
        is None.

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
    with open_h5(name) as f:
        times = np.asarray(f.read("times"), dtype=F8)
        identity = identity_from(name, f.attrs, times)
        batch = len(identity.psi_shape) == 2
        layout = layout_of(identity, *state_shape(name, f.attrs))
        here = bool(f.attrs.get("states_here", True))
        # Files per rank hold ranges of a sector state, checked once they are joined.
        sector = _sector_of(name, identity, layout.length if here else None)
        count, columns = _checked_columns(name, f, layout)
        if count < layout.records and not partial:
            raise ValueError(
                f"{name} holds {count} of the run's {layout.records} records (it stopped or is "
                "still running): resume it with resume=True, or load(..., partial=True) for the "
                "records so far"
            )
        ends = _done_records(name, layout, count, batch)
        states = _read_states(name, f, identity, layout, ends)
    if sector is not None and not here:
        _sector_of(name, identity, len(states[0]))
    return _evolution(identity, layout, times, columns, count, states, sector)


def _sector_of(name: str, identity: RunIdentity, length: int | None) -> Sector | None:
    """The sector of the file's states, its dimension checked against their length (when
    given)."""
    if identity.sector is None:
        return None
    try:
        sector = Sector(identity.sector["num_qubits"], ones=identity.sector["ones"])
    except (TypeError, ValueError) as err:
        raise OSError(f"{name} is corrupt: its sector cannot be made ({err})") from None
    if length is not None and sector.dimension != length:
        raise OSError(
            f"{name} is corrupt: its states have {length} amplitudes, {sector!r} {sector.dimension}"
        )
    return sector


def _checked_columns(name: str, f: Reader, layout: Layout) -> tuple[int, dict[str, np.ndarray]]:
    """The count of complete records and the columns, each complete record checked."""
    count = int(f.read("completed", 0))
    columns = {
        c: np.asarray(f.read(c), dtype=t) for c, t in zip(layout.column_names, layout.column_types)
    }
    digests = np.asarray(f.read("record_sha256"), dtype=U1)
    if not 0 <= count <= layout.records:
        raise OSError(f"{name} is corrupt: it claims {count} of {layout.records} records")
    for i in range(count):
        b, k = divmod(i, layout.num_times)
        row = [columns[c][k, b] for c in layout.column_names]
        check_record(name, i, row, digests[i].tobytes(), layout)
    return count, columns


def _evolution(
    identity: RunIdentity,
    layout: Layout,
    times: np.ndarray,
    columns: dict[str, np.ndarray],
    count: int,
    states: list[np.ndarray],
    sector: Sector | None,
) -> Evolution:
    """What evolve returned, from the records done and the states of the columns done."""
    batch = len(identity.psi_shape) == 2
    rows, cols = (count, 1) if not batch else (layout.num_times, len(states))

    def column(c: str) -> np.ndarray:
        a = columns[c][:rows, :cols]
        return a.copy() if batch else a[:, 0].copy()

    if not batch:
        final = states[0]
    elif states:
        final = np.stack(states, axis=1)
    else:
        final = np.empty((identity.psi_shape[0], 0), dtype=C16)
    return Evolution(
        times=times[:rows].copy(),
        state=final,
        overlaps=column("overlaps"),
        observables={n: column(f"observables/{n}") for n in identity.observables},
        entropies={n: column(f"entropies/{n}") for n in identity.entropies},
        sector=sector,
    )


def _done_records(name: str, layout: Layout, count: int, batch: bool) -> list[int]:
    """The records whose states a load returns: the last one of each finished column (or, for
    a single state, the last record done)."""
    if not batch:
        if count == 0:
            raise ValueError(f"{name} holds no complete record yet")
        return [count - 1]
    done = count // layout.num_times
    return [b * layout.num_times + layout.num_times - 1 for b in range(done)]


def _read_states(
    name: str, f: Reader, identity: RunIdentity, layout: Layout, records: Sequence[int]
) -> list[np.ndarray]:
    """The states of the given records, whole (the ranks' chunks joined), digests checked."""
    ranks = identity.ranks
    if bool(f.attrs.get("states_here", True)):
        return [read_state(f, layout, i) for i in records]
    chunks: list[list[np.ndarray]] = [[] for _ in records]
    for rank in range(ranks):
        shard = shard_path(name, rank, ranks)
        with open_h5(shard) as g:
            if g.attrs.get("run_sha256") != identity.digest():
                raise OSError(f"{shard} does not belong to the run in {name}")
            # A rank's range of a sector state has a length of its own.
            own = dataclasses.replace(layout, length=g.shape("states")[-1])
            for j, i in enumerate(records):
                chunks[j].append(read_state(g, own, i))
    return [np.concatenate(parts) for parts in chunks]


def stored_run(path: PathLike) -> tuple[RunIdentity, dict[str, Any]]:
    """What identifies the run in the file at path, and the file's attributes."""
    name = os.fspath(path)
    with open_h5(name) as f:
        times = np.asarray(f.read("times"), dtype=F8)
        return identity_from(name, f.attrs, times), f.attrs


# -- show ---------------------------------------------------------------------------------------


def describe_file(path: PathLike) -> list[str]:
    """Header lines for a saved run's table: what it evolved, how, and how far it got."""
    name = os.fspath(path)
    with open_h5(name) as f:
        attrs = f.attrs
        count, total = int(f.read("completed", 0)), f.shape("record_sha256")[0]
        try:
            lines = _header_lines(name, attrs)
        except (KeyError, ValueError, TypeError, AttributeError) as err:
            raise not_a_run_file(name, err) from None
        if count < total:
            lines.append(f"stopped after {count} of {total} records: the times done so far")
    return lines


def _header_lines(name: str, attrs: dict[str, Any]) -> list[str]:
    text = str(attrs["hamiltonian"]).replace("\n", " + ")
    # A run of the command line says its model and initial state in its words.
    command = json.loads(attrs["command_line"]) if "command_line" in attrs else None
    lines = [
        f"{name}: {command['model']}"
        if command
        else f"{name}: H = {text if len(text) <= 300 else text[:300] + ' ...'}",
        f"initial state |{command['initial_state']}>" if command else f"psi: {attrs['psi']}",
        f"method {attrs['method']}, rtol {float(attrs['rtol']):g}, spinflux "
        f"{attrs['spinflux_version']}, {int(attrs['threads'])} thread(s)"
        + (f" on each of {int(attrs['ranks'])} MPI ranks" if int(attrs["ranks"]) else ""),
        "loschmidt_echo = |<psi(0)|psi(t)>|^2 / <psi|psi>^2",
    ]
    if "sector" in attrs:
        sector = json.loads(attrs["sector"])
        n, ones = int(sector["num_qubits"]), int(sector["ones"])
        lines.insert(
            2,
            f"evolved in the sector of {ones} ones (sum Z = {n - 2 * ones}), dimension "
            f"{int(attrs['state_length'])} of 2^{n}",
        )
    for key, label in (("observables", "observable"), ("entropies", "entropy of qubits")):
        for column, what in json.loads(attrs[key]).items():
            lines.append(f"{column} = {label} {what}")
    return lines
