"""What identifies a run: its arguments as a value, their digests, and whether a file made by
one call may be resumed by another."""

from __future__ import annotations

import hashlib
import json
import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Union

import numpy as np

SaveStates = Union[str, int]

# The coefficient digest of a driven run saved before every node of its steps was kept.
UNPROVEN = "unproven"
C16 = np.dtype("<c16")
F8 = np.dtype("<f8")
I8 = np.dtype("<i8")
U1 = np.dtype("u1")


def sha256(*parts: bytes | memoryview) -> bytes:
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part)
    return digest.digest()


def as_bytes(a: np.ndarray) -> memoryview:
    return np.ascontiguousarray(a).data.cast("B")


def check_save_states(save_states: object, num_times: int) -> np.ndarray:
    """The time indices whose states are kept: "last", "all" or every k-th (and the last)."""
    if save_states == "last":
        return np.array([num_times - 1], dtype=I8)
    if save_states == "all":
        return np.arange(num_times, dtype=I8)
    if isinstance(save_states, bool) or not isinstance(save_states, (int, np.integer)):
        raise ValueError(
            f"save_states must be 'last', 'all' or a positive int k (every k-th time), "
            f"not {save_states!r}"
        )
    if save_states < 1:
        raise ValueError(f"save_states={save_states!r}: every k-th time needs k >= 1")
    return np.union1d(np.arange(0, num_times, int(save_states)), [num_times - 1]).astype(I8)


def parse_save_states(text: str) -> SaveStates:
    return text if text in ("last", "all") else int(text)


def _name_check(kind: str, name: str) -> None:
    if not name or "/" in name or name == ".":
        raise ValueError(
            f"{kind} name {name!r} cannot be saved: HDF5 names must be non-empty and hold no '/'"
        )


@dataclass(frozen=True)
class RunIdentity:
    """What a file's results depend on; a resume must bring the same."""

    hamiltonian: str
    # For H(t) the SHA-256 of its coefficients at every node of every step, "" for a constant
    # H, UNPROVEN for a file that kept them only at a few times per interval.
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
    # The sector the states are in ({"num_qubits": n, "ones": k}), None for the full space.
    sector: dict[str, int] | None = None

    def digest(self) -> str:
        """SHA-256 of everything that identifies the run; its state files carry it."""
        # A full-space run's digest is the one it had before runs could be in a sector.
        fields = {
            k: v for k, v in vars(self).items() if k != "times" and (k, v) != ("sector", None)
        }
        text = json.dumps(fields, sort_keys=True, default=list)
        return sha256(text.encode(), as_bytes(self.times)).hex()

    def refusal(self, other: RunIdentity) -> str | None:
        """Why a file made with ``other`` cannot be resumed by a call with self, or None."""
        for check in _CHECKS:
            reason = check(other, self)
            if reason is not None:
                return reason
        return None


# -- why a file cannot be resumed: each check gets (the file's identity, the call's) -------------


def _ranks(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if theirs.ranks == ours.ranks:
        return None
    return (
        f"it was written by {_by(theirs.ranks)}, this call runs {_by(ours.ranks)}: "
        "resume it with as many ranks as wrote it"
    )


def _sector(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if theirs.sector == ours.sector:
        return None
    return (
        f"it was run in {_space(theirs.sector)}, this call runs in {_space(ours.sector)}: "
        "resume it in the space it was run in"
    )


def _space(sector: Mapping[str, int] | None) -> str:
    if sector is None:
        return "the full space"
    return f"Sector({sector['num_qubits']}, ones={sector['ones']})"


def _hamiltonian(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if theirs.hamiltonian == ours.hamiltonian:
        return None
    a, b = _difference(theirs.hamiltonian, ours.hamiltonian)
    return f"it belongs to another Hamiltonian: the file has H = {a}, this call H = {b}"


def _setting(
    name: str, verb: str = "gives", nan_is_unset: bool = False
) -> Callable[[RunIdentity, RunIdentity], str | None]:
    """The check of the setting a call passes as `name`=; with nan_is_unset, NaN stands for
    the setting left out (max_step=None), so NaN matches NaN."""

    def check(theirs: RunIdentity, ours: RunIdentity) -> str | None:
        a, b = getattr(theirs, name), getattr(ours, name)
        if a == b or (nan_is_unset and math.isnan(a) and math.isnan(b)):
            return None
        return f"it was run with {name}={a!r}, this call {verb} {b!r}"

    return check


_max_step = _setting("max_step", nan_is_unset=True)
_method = _setting("method", "uses")
_rtol = _setting("rtol")


def _psi(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if (theirs.psi_shape, theirs.psi_sha256) == (ours.psi_shape, ours.psi_sha256):
        return None
    return (
        f"it belongs to another initial state psi: the file has psi of shape "
        f"{theirs.psi_shape} with SHA-256 {theirs.psi_sha256[:16]}..., this call one of "
        f"shape {ours.psi_shape} with SHA-256 {ours.psi_sha256[:16]}..."
    )


def _times(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if theirs.times.shape == ours.times.shape and np.array_equal(theirs.times, ours.times):
        return None
    return (
        f"it has another time grid: the file {_grid(theirs.times, ours.times)}, "
        f"this call {_grid(ours.times, theirs.times)}"
    )


def _coefficients(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if theirs.coefficients == UNPROVEN:
        return (
            "its file holds H(t)'s coefficients only at four times per output interval, "
            "too few to show that this call's H(t) is the same: start the run again in a "
            "new file (load(..., partial=True) reads the times it holds)"
        )
    if theirs.coefficients == ours.coefficients:
        return None
    return (
        "it belongs to another Hamiltonian: the same terms, other coefficient "
        "functions of t (their values differ at a node of the steps)"
    )


def _columns(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if (theirs.observables, theirs.entropies) == (ours.observables, ours.entropies):
        return None
    return (
        f"it has other columns: the file has observables {sorted(theirs.observables)} "
        f"and entropies {sorted(theirs.entropies)}, this call {sorted(ours.observables)} "
        f"and {sorted(ours.entropies)} (or the same names for other operators or qubits)"
    )


def _save_states(theirs: RunIdentity, ours: RunIdentity) -> str | None:
    if theirs.save_states == ours.save_states:
        return None
    return (
        f"it keeps states save_states={theirs.save_states!r}, "
        f"this call asks for {ours.save_states!r}"
    )


# In this order: the coefficients' digest depends on max_step and the times too, so it is
# checked after them.
_CHECKS: tuple[Callable[[RunIdentity, RunIdentity], str | None], ...] = (
    _ranks,
    _sector,
    _hamiltonian,
    _max_step,
    _psi,
    _method,
    _rtol,
    _times,
    _coefficients,
    _columns,
    _save_states,
)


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


# -- a call's identity ----------------------------------------------------------------------------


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
    sector: Any = None,
) -> RunIdentity:
    """coefficients: for H(t), the digest of every coefficient value its steps use; sector:
    the Sector the states are in, None for the full space."""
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
        times=np.asarray(times, dtype=F8),
        observables={name: str(op) for name, op in observables.items()},
        entropies={name: [int(q) for q in qubits] for name, qubits in entropies.items()},
        hermitian={name: bool(op.is_hermitian()) for name, op in observables.items()},
        save_states=str(save_states),
        ranks=ranks,
        sector=None if sector is None else sector_fields(sector),
    )


def sector_fields(sector: Any) -> dict[str, int]:
    """What a file keeps of a Sector: its qubits and ones. A file cannot say which symmetry
    block its states are in, so a run in one is refused rather than written as a sector's
    (its states would be read back as that sector's, of another length)."""
    if sector.symmetric:
        raise ValueError(
            f"cannot save a run in {sector!r}: a run file keeps the full space or a "
            "magnetisation sector, not a symmetry block; evolve without save=, or in "
            f"Sector({sector.num_qubits}, ones=k)"
        )
    return {"num_qubits": int(sector.num_qubits), "ones": int(sector.ones)}


def psi_digest(states: Sequence[np.ndarray], batch: bool) -> str:
    """SHA-256 of psi's complex128 bytes in C order (for a batch, of the (2**n, B) array)."""
    array = np.stack(states, axis=1) if batch else states[0]
    return sha256(as_bytes(array.astype(C16, copy=False))).hex()


def comm_psi_digest(states: Sequence[np.ndarray], batch: bool, comm: Any) -> str:
    """The whole psi's digest across ranks: that of the digests of the ranks' chunks, in rank
    order."""
    parts = comm.allgather(psi_digest(states, batch))
    return sha256(*(bytes.fromhex(p) for p in parts)).hex()
