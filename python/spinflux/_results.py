"""The results the evolutions return, and the run files read back, share."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import pandas

__all__ = ["Evolution", "check_distinct_names"]


def check_distinct_names(observables: Iterable[str], entropies: Iterable[str]) -> None:
    """Refuses a name given to both an observable and an entropy."""
    clash = sorted(set(observables) & set(entropies))
    if clash:
        raise ValueError(f"{clash[0]!r} names both an observable and an entropy")



@dataclass(frozen=True, eq=False, repr=False)
class Evolution:
    """The result of :func:`evolve` for a sequence of times, or with observables or entropies.

    Row k of every array belongs to ``times[k]``. For a batch psi of shape
    (2**n, B), ``state`` has that shape too and every other array has one
    column per initial state. Observables and entropies have names of their
    own: one name cannot be both, so ``result[name]`` finds either.

    Attributes
    ----------
    times : numpy.ndarray
        The requested times, as float64, in the order given.
    state : numpy.ndarray
        The state at the last time, complex128, of psi's shape.
    overlaps : numpy.ndarray
        <psi|psi(t)> / <psi|psi> at each time, complex128: the return
        (Loschmidt) amplitude of the initial state psi.
    observables : dict of str to numpy.ndarray
        Name -> <psi(t)|O|psi(t)> / <psi(t)|psi(t)> at each time; float64 for a
        Hermitian O, else complex128.
    entropies : dict of str to numpy.ndarray
        Name -> the von Neumann entanglement entropy, in nats, of the named
        qubits with the rest in psi(t) at each time, float64.

    Raises
    ------
    ValueError
        A name given to both an observable and an entropy.

    See Also
    --------
    evolve : Makes it.

    Examples
    --------
    >>> import spinflux
    >>> H = spinflux.ising_chain(4, h=0.5, periodic=True)
    >>> mz = spinflux.Hamiltonian([("ZIII", 1.0)])
    >>> result = spinflux.evolve(H, spinflux.product_state("0000"), [0.0, 1.0],
    ...                          observables={"mz": mz}, entropies={"S": [0, 1]})
    >>> result.times
    array([0., 1.])
    >>> float(result["mz"][0]), float(result["S"][0])
    (1.0, 0.0)
    """

    #: The requested times, as float64.
    times: np.ndarray
    #: The state at the last time.
    state: np.ndarray
    #: <psi|psi(t)> / <psi|psi>, the return (Loschmidt) amplitude of the initial state psi.
    overlaps: np.ndarray
    #: Name -> <psi(t)|O|psi(t)> / <psi(t)|psi(t)>; float64 for a Hermitian O, else complex128.
    observables: dict[str, np.ndarray] = field(default_factory=dict)
    #: Name -> the von Neumann entanglement entropy of the named qubits in psi(t), float64.
    entropies: dict[str, np.ndarray] = field(default_factory=dict)

    def __post_init__(self) -> None:
        check_distinct_names(self.observables, self.entropies)

    @property
    def loschmidt_echo(self) -> np.ndarray:
        """The Loschmidt echo ``|<psi|psi(t)>|**2 / <psi|psi>**2`` at each time.

        The probability of finding the initial state again, float64, of the
        shape of ``overlaps``.
        """
        echo: np.ndarray = np.abs(self.overlaps) ** 2
        return echo

    def __getitem__(self, name: str) -> np.ndarray:
        """The values of the observable or the entropy called ``name``.

        Parameters
        ----------
        name : str
            A key of ``observables`` or of ``entropies``.

        Returns
        -------
        numpy.ndarray
            Its value at each time.

        Raises
        ------
        KeyError
            If no observable and no entropy has this name.
        """
        if name in self.observables:
            return self.observables[name]
        return self.entropies[name]

    def __repr__(self) -> str:
        times = self.times
        span = f"{len(times)} time{'s' if len(times) != 1 else ''}"
        if len(times):
            span += f" from {times[0]:g} to {times[-1]:g}"
        return (
            f"Evolution({span}, state of shape {self.state.shape}, "
            f"observables={list(self.observables)}, entropies={list(self.entropies)})"
        )

    def to_dataframe(self) -> pandas.DataFrame:
        """The values as a pandas DataFrame indexed by time (needs pandas).

        Returns
        -------
        pandas.DataFrame
            Columns ``overlap``, ``loschmidt_echo``, then every observable and
            every entropy by its name. For a batch, the columns are pairs
            (name, b), b the column of psi.

        Raises
        ------
        ImportError
            pandas is not installed.
        """
        try:
            import pandas
        except ImportError as err:
            raise ImportError("to_dataframe needs pandas: pip install pandas") from err
        columns = {
            "overlap": self.overlaps,
            "loschmidt_echo": self.loschmidt_echo,
            **self.observables,
            **self.entropies,
        }
        index = pandas.Index(self.times, name="t")
        if self.overlaps.ndim == 1:
            return pandas.DataFrame(columns, index=index)
        table = {
            (name, b): values[:, b]
            for name, values in columns.items()
            for b in range(values.shape[1])
        }
        frame = pandas.DataFrame(table, index=index)
        frame.columns.names = ["quantity", "state"]
        return frame
