"""The Schmidt probabilities of a state cut in two: the squared singular values of the
state as a matrix (rows the states of one side, columns those of the other).

Two exact ways, on one BLAS thread (a woken OpenBLAS pool spins on the cores the
propagators' OpenMP threads need next, and its bits would follow the thread count):

- the SVD of the matrix M, whose singular values are good to rounding of the
  largest, so that even the squares below 1e-16 come out right;
- the eigenvalues of the smaller Gram matrix M M^dagger, good to rounding of
  the largest square: the squares below some 1e-15 come out as rounding noise,
  whose positive part adds some m * 1e-15 * ln(1e15) at most to -sum p ln p for
  m squares. Against the exact entropy: 8e-13 for a product state at 1024 x 1024
  (1023 squares of noise, where the SVD gives 1e-30), 3e-14 for squares falling
  to 1e-30; far below what a state evolved to a tolerance of 1e-8 carries. It
  takes half the arithmetic of the SVD, most of it in matrix products: 1.1-1.2x
  as fast from 32 x 32 to 924 x 924, 1.6-2.1x at 1024 x 1024 and 4096 x 4096.

Renyi orders below 1 weigh the small squares far more (p**0.5 of a noise of
1e-17 is 3e-9), so they keep the SVD, as do matrices too small for the Gram
matrix to pay (bench/bench_entropy.py measures both).
"""

from __future__ import annotations

import numpy as np
from threadpoolctl import threadpool_limits

# The Gram matrix's eigenvalues pay from this many rows and columns on (the smaller
# of the two); below it the SVD is as fast, one call against a few.
GRAM_FROM = 32


def probabilities(matrix: np.ndarray, small_squares: bool = False) -> np.ndarray:
    """The squared singular values of matrix (complex128); some may be rounding noise at
    or below 0 from the Gram matrix's eigenvalues unless small_squares, which asks for
    the SVD (each square good to rounding of itself, down to far below 1e-16)."""
    with threadpool_limits(limits=1, user_api="blas"):
        if small_squares or min(matrix.shape) < GRAM_FROM:
            singular = np.linalg.svd(matrix, compute_uv=False)
            squares: np.ndarray = singular**2
            return squares
        return np.linalg.eigvalsh(gram(matrix))


def gram(matrix: np.ndarray) -> np.ndarray:
    """M M^dagger, or M^T conj(M) (the same eigenvalues) when M has more rows than
    columns, from real products only.

    With M = A + iB and R the real matrix of M's rows as (re, im) pairs,
    Re(M M^dagger) = R R^T (a symmetric product, half the arithmetic of a general
    one) and Im(M M^dagger) = B A^T - (B A^T)^T: as many products as one complex
    Hermitian product, where numpy would take M @ M.conj().T as a general complex
    product, twice the arithmetic.
    """
    rows = matrix if matrix.shape[0] <= matrix.shape[1] else matrix.T
    rows = np.ascontiguousarray(rows, dtype=np.complex128)
    pairs = rows.view(np.float64)
    re = np.ascontiguousarray(rows.real)
    im = np.ascontiguousarray(rows.imag)
    cross = im @ re.T
    out = np.empty((rows.shape[0],) * 2, dtype=np.complex128)
    out.real = pairs @ pairs.T
    out.imag = cross - cross.T
    return out
