"""The record loop's backend across ranks: this rank's share of every operator."""

from __future__ import annotations

from typing import Any

import _spinflux_mpi as _mpi
import numpy as np
from mpi4py import MPI

import _spinflux
from spinflux._driven import Advance, TimeDependentHamiltonian, driven_stepper
from spinflux._entropy_pool import EntropyPool
from spinflux._evolve import _PROPAGATORS, resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._run import Chain, check_steps
from spinflux._sector import Sector
from spinflux._states import largest_part, scale_exponent
from spinflux._store import Run, open_run
from spinflux.mpi._comm import sector_share
from spinflux.mpi._entropy import entropy, sector_entropy


class Ranks:
    """The record loop's backend across the ranks of comm: this rank's share of every
    operator (of its rows in a sector), the planned steps, the measurements over all ranks
    (every method is collective)."""

    shows_progress: bool

    def __init__(
        self,
        hamiltonian: Hamiltonian | TimeDependentHamiltonian,
        method: str,
        tol: float,
        num_threads: int,
        max_step: float | None,
        times: np.ndarray,
        named: dict[str, Hamiltonian],
        cuts: dict[str, tuple[int, ...]],
        comm: Any,
        sector: Sector | None = None,
    ) -> None:
        self.hamiltonian = hamiltonian
        self.comm = comm
        self.sector = sector
        self.num_threads = num_threads
        self.cuts = cuts
        self.shows_progress = comm.Get_rank() == 0
        self._restricted: dict[int, tuple[Any, Any]] = {}
        self.advance = self._stepper(hamiltonian, method, tol, max_step, times)
        self.ops = [self.operator(o, f"the observable {key!r}") for key, o in named.items()]

    def _stepper(
        self,
        hamiltonian: Hamiltonian | TimeDependentHamiltonian,
        method: str,
        tol: float,
        max_step: float | None,
        times: np.ndarray,
    ) -> Advance:
        """The map (state at times[k-1], k, report) -> state at times[k], every step
        planned, with the core's checks, before it returns."""
        num_threads = self.num_threads
        if isinstance(hamiltonian, TimeDependentHamiltonian):
            if self.sector is not None:
                # Each part on its own first, so that a sector's refusal names the part.
                for k, (part, _) in enumerate(hamiltonian.parts):
                    self.sector._operator(part, f"part {k} of the TimeDependentHamiltonian")
            self.op = self.operator(
                hamiltonian.parts[0][0], "part 0 of the TimeDependentHamiltonian"
            )
            return driven_stepper(
                hamiltonian,
                times,
                max_step,
                method,
                self._driven_propagator,
                tol,
                num_threads,
                lambda core, *args: _spinflux._step_plan(self.restrict(core), *args),
            )
        if max_step is not None:
            raise ValueError(
                "max_step is for a TimeDependentHamiltonian; this Hamiltonian is constant"
            )
        self.op = self.operator(hamiltonian)
        method = resolve_method(method, hamiltonian)
        check_steps(self.op, times, tol, method, num_threads, _spinflux._step_plan)
        steps = np.diff(times, prepend=0.0)
        propagate = _PROPAGATORS[method]

        def advance(state: np.ndarray, k: int, report: Any) -> np.ndarray:
            dt = float(steps[k])
            if dt == 0.0:
                return state
            out: np.ndarray = propagate(self.op, state, dt, tol, num_threads, report)
            return out

        return advance

    def operator(self, hamiltonian: Hamiltonian, what: str = "the Hamiltonian") -> Any:
        """This rank's share of H (collective); in a sector refused, naming what, unless H
        maps the sector into itself."""
        if self.sector is not None:
            return sector_share(self.sector._operator(hamiltonian, what), self.comm)
        return _mpi._DistributedOperator(hamiltonian._core_hamiltonian(), self.comm.py2f())

    def restrict(self, core: Any) -> Any:
        """This rank's share of a core Hamiltonian built on the way (kept while it lives)."""
        cached = self._restricted.get(id(core))
        if cached is None or cached[0] is not core:
            if self.sector is not None:
                op = sector_share(self.sector._restrict(core, "the Hamiltonian"), self.comm)
            else:
                op = _mpi._DistributedOperator(core, self.comm.py2f())
            if len(self._restricted) > 64:
                self._restricted.clear()
            cached = self._restricted[id(core)] = (core, op)
        return cached[1]

    def _driven_propagator(self, method: str) -> Any:
        propagate = _PROPAGATORS[method]
        return lambda core, *args: propagate(self.restrict(core), *args)

    def chain(self) -> Chain:
        # The propagators return new arrays: each step is the stepper's call.
        return lambda advance, state, k, report: advance(state, k, report)

    def inner(self, a: np.ndarray, b: np.ndarray) -> complex:
        value: complex = _spinflux._inner(a, b, self.num_threads, self.op)
        return value

    def scale_exponent(self, state: np.ndarray) -> int:
        # One scale on every rank: that of the whole state's largest part.
        return scale_exponent(self.comm.allreduce(largest_part(state), op=MPI.MAX))

    def norm(self, unit: np.ndarray, name: str) -> float:
        # A chunk may be zero on one rank only: the norm over all ranks decides.
        # A non-zero unit state has a non-zero norm.
        norm2 = self.inner(unit, unit).real
        if norm2 == 0.0:
            raise ValueError(f"{name} is the zero vector")
        return norm2

    def measure(
        self, reference: np.ndarray, norm: float, state: np.ndarray
    ) -> tuple[complex, list[complex]]:
        overlap = self.inner(reference, state) / norm
        if not self.ops:
            return overlap, []
        n2 = self.inner(state, state).real
        return overlap, [
            self.inner(state, _spinflux._apply(o, state, self.num_threads)) / n2 for o in self.ops
        ]

    def entropies(self, state: np.ndarray) -> list[float]:
        if self.sector is not None:
            ranges = self.op.ranges
            return [
                sector_entropy(state, qubits, self.sector, ranges, self.comm)
                for qubits in self.cuts.values()
            ]
        n, k = self.hamiltonian.num_qubits, self.op.global_qubits
        return [entropy(state, qubits, n, k, self.comm) for qubits in self.cuts.values()]

    def entropy_pool(self) -> EntropyPool:
        # In line: every rank joins each entropy's collective at the same step.
        return EntropyPool(self.entropies, 0, False)

    def open_run(self, **fields: Any) -> Run | None:
        return open_run(**fields, comm=self.comm, sector=self.sector)
