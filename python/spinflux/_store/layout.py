"""The run file's layout: its format version, its datasets and their shapes, its attributes
and the digests that guard what is written once when the file is laid out."""

from __future__ import annotations

import json
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from importlib import metadata
from typing import Any

import numpy as np

from spinflux._store.identity import (
    C16,
    F8,
    I8,
    U1,
    UNPROVEN,
    RunIdentity,
    as_bytes,
    check_save_states,
    parse_save_states,
    sha256,
)

# The newest format this version reads and writes. Format 2 is a run in a sector: its
# states are the sector's amplitudes, which a reader of format 1 would take for a state
# of the full space. A full-space run is still written as format 1, which every version
# reads.
FORMAT_VERSION = 2
FORMAT = "spinflux run 1"
SECTOR_FORMAT = "spinflux run 2"
FORMATS = (FORMAT, SECTOR_FORMAT)
# Every dataset starts at a multiple of this, a page.
ALIGN = 4096


def h5py() -> Any:
    try:
        import h5py
    except ImportError as err:
        raise ImportError(
            "saving and loading runs needs h5py: pip install 'spinflux[hdf5]' (or pip install h5py)"
        ) from err
    return h5py


@dataclass(frozen=True)
class Layout:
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
            table["completed"] = ((1,), I8)
            for name, dtype in zip(self.column_names, self.column_types):
                table[name] = ((self.num_times, self.batch_size), dtype)
            table["record_sha256"] = ((self.records, 32), U1)
        if states:
            table["states"] = ((len(self.rows), self.batch_size, self.length), C16)
            table["state_sha256"] = ((len(self.rows), self.batch_size, self.parts, 32), U1)
            if self.needs_checkpoint:
                table["checkpoint"] = ((2, self.length), C16)
                table["checkpoint_record"] = ((2,), I8)
                table["checkpoint_sha256"] = ((2, self.parts, 32), U1)
        return table

    def row_of(self, k: int) -> int | None:
        """The row of states that keeps time index k, if any."""
        row = int(np.searchsorted(self.rows, k))
        return row if row < len(self.rows) and self.rows[row] == k else None


def layout_of(identity: RunIdentity, batch_size: int, length: int, parts: int = 1) -> Layout:
    names = ["overlaps", "loschmidt_echo"]
    types = [C16, F8]
    for name, hermitian in identity.hermitian.items():
        names.append(f"observables/{name}")
        types.append(F8 if hermitian else C16)
    for name in identity.entropies:
        names.append(f"entropies/{name}")
        types.append(F8)
    return Layout(
        num_times=len(identity.times),
        batch_size=batch_size,
        length=length,
        rows=check_save_states(parse_save_states(identity.save_states), len(identity.times)),
        column_names=tuple(names),
        column_types=tuple(types),
        parts=parts,
    )


def record_digest(row: Sequence[Any], types: Sequence[np.dtype]) -> bytes:
    return sha256(*(as_bytes(np.array([v], dtype=t)) for v, t in zip(row, types)))


def shard_path(path: str, rank: int, ranks: int) -> str:
    """The file that holds rank's chunks of the states of a run over ranks MPI ranks."""
    return f"{path}.rank{rank}of{ranks}"


# -- the attributes -------------------------------------------------------------------------------


def attributes(
    identity: RunIdentity, layout: Layout, threads: int, states_here: bool = True
) -> dict[str, Any]:
    sector = identity.sector
    return {
        "format": FORMAT if sector is None else SECTOR_FORMAT,
        **({} if sector is None else _sector_attributes(sector)),
        "hamiltonian": identity.hamiltonian,
        "node_coefficients_sha256": identity.coefficients,
        "max_step": identity.max_step,
        "psi": (
            f"complex128 array of shape {identity.psi_shape}, SHA-256 of its bytes in C order "
            + (f"(of the digests of its {identity.ranks} chunks) " if identity.ranks else "")
            + identity.psi_sha256
        ),
        "psi_shape": np.array(identity.psi_shape, dtype=I8),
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


def _sector_attributes(sector: Mapping[str, int]) -> dict[str, Any]:
    n, ones = sector["num_qubits"], sector["ones"]
    return {
        "sector": json.dumps(sector, sort_keys=True),
        "sector_description": (
            f"the states are in the sector of the {n}-qubit basis states with {ones} ones: "
            "amplitude i is that of the i-th of them in increasing order (qubit 0 the most "
            "significant bit), as spinflux.Sector(n, ones=ones).states lists them"
        ),
    }


def not_a_run_file(path: str, err: BaseException) -> OSError:
    """The error for a file whose attribute err names is missing or bad."""
    return OSError(f"{path} is not a spinflux run file (attribute {err} missing or bad)")


def identity_from(path: str, attrs: Any, times: np.ndarray) -> RunIdentity:
    try:
        if attrs["format"] not in FORMATS:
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
            sector=_sector_from(attrs),
        )
    except (KeyError, ValueError, TypeError) as err:
        raise not_a_run_file(path, err) from None


def _sector_from(attrs: Any) -> dict[str, int] | None:
    if attrs["format"] == FORMAT:
        return None
    try:
        fields = json.loads(attrs["sector"])
        if sorted(fields) == ["num_qubits", "ones"]:
            return {key: int(value) for key, value in fields.items()}
    except (ValueError, TypeError):
        pass
    raise ValueError("sector")


def state_shape(path: str, attrs: Mapping[str, Any]) -> tuple[int, int, int]:
    """The columns per file, the amplitudes per state and the ranks' parts of each state."""
    try:
        return (
            int(attrs["batch_size"]),
            int(attrs["state_length"]),
            int(attrs.get("state_parts", 1)),
        )
    except (KeyError, ValueError, TypeError) as err:
        raise not_a_run_file(path, err) from None


def _coefficients_from(attrs: Any) -> str:
    """The file's digest of H(t)'s coefficients; files written before it was taken at every
    node of the steps hold only one of a few times per interval, which proves nothing."""
    if "node_coefficients_sha256" in attrs:
        return str(attrs["node_coefficients_sha256"])
    return "" if attrs["coefficients_sha256"] == "" else UNPROVEN


def format_refusal(path: str, written: object) -> str:
    """Why a file whose format attribute is not this version's cannot be read."""
    match = re.fullmatch(r"spinflux run ([0-9]+)", written) if isinstance(written, str) else None
    if match is None:
        return f"{path} is not a spinflux run file"
    version = int(match.group(1))
    newer = version > FORMAT_VERSION
    return (
        f"{path} was written by {'a newer' if newer else 'an older'} spinflux (format "
        f"{version}); this one reads formats 1 to {FORMAT_VERSION}"
        + (": upgrade spinflux to read it" if newer else "")
    )


# -- digests and the checksummed copy of what is written once ----------------------------------


def header_digest(state_rows: np.ndarray, times: np.ndarray | None) -> str:
    """Digest of the data written once when the file is laid out (a shard has no times)."""
    parts = [as_bytes(state_rows)]
    if times is not None:
        parts.append(as_bytes(times))
    return sha256(*parts).hex()


def _plain(value: Any) -> Any:
    """An attribute's value as h5py reads it back, as plain Python (for its digest)."""
    if isinstance(value, bytes):
        return value.decode(errors="replace")
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    return value


def attributes_digest(attrs: Mapping[str, Any]) -> str:
    """Digest of a file's attributes but itself (and their copy): HDF5 keeps their text (in
    its global heap) without a checksum of its own."""
    plain = {
        k: _plain(v) for k, v in attrs.items() if k not in ("attributes_sha256", "run_attributes")
    }
    return sha256(json.dumps(plain, sort_keys=True).encode()).hex()


def attributes_text(attrs: Mapping[str, Any]) -> str:
    """Every attribute as JSON, for the copy that spinflux reads."""
    return json.dumps({k: _plain(v) for k, v in attrs.items()}, sort_keys=True)


def write_fixed(f: Any, key: str, text: str) -> None:
    """A string attribute of fixed length: kept in the object's checksummed storage, not in
    the global heap, which HDF5 parses without a checksum (and where some damage makes it
    loop for ever)."""
    data = text.encode()
    f.attrs.create(
        key, data=np.bytes_(data or b"\0"), dtype=h5py().string_dtype("utf-8", max(1, len(data)))
    )


def read_attributes(f: Any) -> dict[str, Any]:
    """A file's attributes as plain values: from their fixed-length copy where the file has
    one (the string attributes beside it are for other readers), else each in turn."""
    if "run_attributes" in f.attrs:
        copy = json.loads(_plain(f.attrs["run_attributes"]))
        if not isinstance(copy, dict):
            raise ValueError("run_attributes is not a JSON object")
        return copy
    return {k: _plain(v) for k, v in f.attrs.items()}
