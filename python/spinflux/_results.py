"""What the package's computations return: evolutions in real and imaginary time, thermal
averages and spectra (an Evolution is also what a run file reads back)."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from spinflux._sector import Sector

if TYPE_CHECKING:
    import pandas

__all__ = [
    "Evolution",
    "ImaginaryEvolution",
    "Spectrum",
    "ThermalAverages",
    "check_distinct_names",
]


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
    sector : Sector or None
        The :class:`Sector` whose amplitudes ``state`` holds, for an evolution
        run in one (``evolve(..., sector=S)``, or :func:`load` of its file);
        None in the full space.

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
    #: The sector whose amplitudes ``state`` holds; None in the full space.
    sector: Sector | None = None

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
            f"observables={list(self.observables)}, entropies={list(self.entropies)}"
            + ("" if self.sector is None else f", sector={self.sector!r}")
            + ")"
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


class _ByName:
    """Results that give an observable's values by its name."""

    observables: dict[str, np.ndarray]

    def __getitem__(self, name: str) -> np.ndarray:
        """The values of the observable ``name``.

        Parameters
        ----------
        name : str
            A key of ``observables``.

        Returns
        -------
        numpy.ndarray

        Raises
        ------
        KeyError
            If no observable has this name.
        """
        return self.observables[name]


@dataclass(frozen=True, eq=False)
class ImaginaryEvolution(_ByName):
    """What :func:`evolve_imaginary` returns; row k of every array belongs to ``taus[k]``.

    Attributes
    ----------
    taus : numpy.ndarray
        The requested imaginary times, as float64.
    state : numpy.ndarray
        The state at the last tau: exp(-tau H) psi normalised, or as it is with
        ``normalize=False``.
    log_norms : numpy.ndarray
        ``ln(|exp(-tau H) psi| / |psi|)`` at each tau: ratios of partition
        functions are exp(2 * log_norms).
    energies : numpy.ndarray
        <H> in the state at each tau (float64 for a Hermitian H).
    observables : dict of str to numpy.ndarray
        Name -> <O> in the state at each tau; float64 for a Hermitian O, else
        complex128.
    products : int
        The products of H with a state that the imaginary-time series made.
    """

    #: The requested imaginary times, as float64.
    taus: np.ndarray
    #: The state at the last tau: exp(-tau H) psi normalised, or as it is with ``normalize=False``.
    state: np.ndarray
    #: ``ln(|exp(-tau H) psi| / |psi|)``: ratios of partition functions, exp(2 * log_norms).
    log_norms: np.ndarray
    #: <H> in the state at each tau (float64 for a Hermitian H).
    energies: np.ndarray
    #: Name -> <O> in the state at each tau; float64 for a Hermitian O, else complex128.
    observables: dict[str, np.ndarray] = field(default_factory=dict)
    #: Products of H with a state made by the imaginary-time series.
    products: int = 0


@dataclass(frozen=True, eq=False)
class ThermalAverages(_ByName):
    """What :func:`thermal` returns: estimates at each beta and their jackknife error bars.

    Every array has one value per beta, in the order of ``betas``; the errors
    are NaN with one sample.

    Attributes
    ----------
    betas : numpy.ndarray
        The inverse temperatures, as given (float64).
    energy, energy_error : numpy.ndarray
        <H>_beta and its error bar.
    specific_heat, specific_heat_error : numpy.ndarray
        beta**2 (<H**2>_beta - <H>_beta**2) and its error bar.
    log_partition, log_partition_error : numpy.ndarray
        ln Z(beta), Z = trace exp(-beta H) (ln 2**n at beta = 0), and its
        error bar; the trace is over the sector for a call with ``sector=``
        (ln sector.dimension at beta = 0).
    observables, observable_errors : dict of str to numpy.ndarray
        Name -> <O>_beta (float64 for a Hermitian O, else complex128) and its
        error bar.
    samples : int
        The number of random states averaged over.
    """

    #: The inverse temperatures, as given (float64).
    betas: np.ndarray
    #: <H>_beta.
    energy: np.ndarray
    energy_error: np.ndarray
    #: beta**2 (<H**2>_beta - <H>_beta**2).
    specific_heat: np.ndarray
    specific_heat_error: np.ndarray
    #: ln Z(beta), Z = trace exp(-beta H) (over the sector with ``sector=``); ln 2**n at beta = 0.
    log_partition: np.ndarray
    log_partition_error: np.ndarray
    #: Name -> <O>_beta; float64 for a Hermitian O, else complex128.
    observables: dict[str, np.ndarray] = field(default_factory=dict)
    observable_errors: dict[str, np.ndarray] = field(default_factory=dict)
    #: Random states averaged over.
    samples: int = 0


@dataclass(frozen=True, eq=False)
class Spectrum:
    """A spectral function or a density of states from Chebyshev moments.

    The moments belong to the rescaled operator: mu_k = <v0|T_k(X)|v0>, with
    X = (H - center) / half_width in the units of ``omegas`` (for a spectral
    function, H - E_psi), so that
    ``values = (g_0 mu_0 + 2 sum_k g_k mu_k T_k(x)) / (pi sqrt(1 - x**2) half_width)``
    at x = (omega - center) / half_width, g_k the kernel's damping factors.

    Attributes
    ----------
    omegas : numpy.ndarray
        The grid, ascending for a grid of Chebyshev points.
    values : numpy.ndarray
        The function on the grid (0 outside the interval that holds the
        spectrum).
    moments : numpy.ndarray
        mu_0, mu_1, ... undamped, for resumming with another kernel.
    center, half_width : float
        The interval of X, in the units of ``omegas``.
    kernel : str
        The kernel the values were damped with.
    """

    #: The grid, ascending for a grid of Chebyshev points.
    omegas: np.ndarray
    #: The function on the grid (0 outside the interval that holds the spectrum).
    values: np.ndarray
    #: mu_0, mu_1, ... undamped, for resumming with another kernel.
    moments: np.ndarray
    center: float
    half_width: float
    #: The kernel the values were damped with.
    kernel: str = "jackson"
