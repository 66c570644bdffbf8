"""Independent references for the tests: dense and sparse matrices of Pauli sums."""

import numpy as np
import scipy.sparse as sp

LETTERS = {
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}
IDENTITY = np.eye(2, dtype=complex)


def dense_matrix(terms):
    """Sum of coeff * kron(letters), leftmost letter on the most significant bit."""
    n = len(terms[0][1])
    out = np.zeros((2**n, 2**n), dtype=complex)
    for coeff, label in terms:
        m = np.ones((1, 1), dtype=complex)
        for ch in label:
            m = np.kron(m, LETTERS.get(ch, IDENTITY))
        out += coeff * m
    return out


def sparse_matrix(terms):
    """The same operator as CSR, built from bit masks without Kronecker products."""
    n = len(terms[0][1])
    dim = 2**n
    idx = np.arange(dim, dtype=np.int64)
    rows, cols, vals = [], [], []
    for coeff, label in terms:
        x = z = 0
        ny = 0
        for k, ch in enumerate(label):
            bit = 1 << (n - 1 - k)
            if ch in "XY":
                x |= bit
            if ch in "ZY":
                z |= bit
            ny += ch == "Y"
        parity = np.bitwise_count(idx & z) & 1 if hasattr(np, "bitwise_count") else np.array(
            [bin(int(i) & z).count("1") & 1 for i in idx]
        )
        rows.append(idx ^ x)
        cols.append(idx)
        vals.append(coeff * (1j**ny) * (1.0 - 2.0 * parity))
    return sp.csr_matrix(
        (np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(dim, dim)
    )


def random_terms(rng, n, num_terms, identity=0.0, complex_coeffs=False):
    terms = []
    for _ in range(num_terms):
        label = "".join(rng.choice(list("IXYZ"), n))
        c = rng.normal()
        if complex_coeffs:
            c = c + 1j * rng.normal()
        terms.append((c, label))
    if identity:
        terms.append((identity, "I" * n))
    return terms


def ising_chain(n, h=0.9, j=1.0):
    terms = []
    for k in range(n - 1):
        s = ["I"] * n
        s[k] = s[k + 1] = "Z"
        terms.append((-j, "".join(s)))
    for k in range(n):
        s = ["I"] * n
        s[k] = "X"
        terms.append((-h, "".join(s)))
    return terms


def random_state(rng, dim):
    psi = rng.normal(size=dim) + 1j * rng.normal(size=dim)
    return psi / np.linalg.norm(psi)
