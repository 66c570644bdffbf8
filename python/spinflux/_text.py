"""The text form of a Pauli sum: ``"1.0*ZZI + 0.5*XII - 0.2j*YYZ"``, read and written."""

from __future__ import annotations

import math
import re
from collections.abc import Iterable

_NUMBER = r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?[jJ]?"
_TERM = re.compile(
    rf"\s*(?P<sign>[+-])?\s*(?:(?P<coeff>{_NUMBER}|\([^()]*\))\s*\*\s*)?(?P<label>[A-Za-z]+)\s*"
)


def parse_terms(text: object) -> list[tuple[str, complex]]:
    """The ``(label, coefficient)`` pairs of a text, in order; labels are not checked here."""
    if not isinstance(text, str):
        raise TypeError(f"from_text needs a str, not {type(text).__name__}")
    if not text.strip():
        raise ValueError("cannot parse an empty text as a Hamiltonian")
    terms: list[tuple[str, complex]] = []
    pos = 0
    while pos < len(text):
        match = _TERM.match(text, pos)
        if match is None:
            raise ValueError(f"cannot parse a term at position {pos} of {text!r}: {text[pos:]!r}")
        if terms and match["sign"] is None:
            raise ValueError(f"expected '+' or '-' before the term at position {pos} of {text!r}")
        coeff = _parse_coeff(match["coeff"], text) if match["coeff"] else 1.0 + 0j
        terms.append((match["label"], -coeff if match["sign"] == "-" else coeff))
        pos = match.end()
    return terms


# The sparse form: "0.5 Z0 Z3 + X1 - 2*Y2*Y5", factors a letter and its qubit.
_FACTOR = r"[A-Za-z]+\d+"
_SPARSE_TERM = re.compile(
    rf"\s*(?P<sign>[+-])?\s*(?:(?P<coeff>{_NUMBER}|\([^()]*\))\s*(?:\*\s*)?)?"
    rf"(?P<factors>{_FACTOR}(?:(?:\s*\*\s*|\s+){_FACTOR})*)?\s*"
)
_SPARSE_HINT = re.compile(r"[IXYZ]\d")


def is_sparse(text: str) -> bool:
    """Whether a text names qubits by index (``"Z0 Z3"``) rather than by dense labels."""
    return _SPARSE_HINT.search(text) is not None


def parse_sparse_terms(text: str) -> list[tuple[list[tuple[int, str]], complex]]:
    """The ``([(qubit, letter), ...], coefficient)`` pairs of a sparse text, in order; a term
    of a coefficient alone is that multiple of the identity (no factors)."""
    terms: list[tuple[list[tuple[int, str]], complex]] = []
    pos = 0
    while pos < len(text):
        match = _SPARSE_TERM.match(text, pos)
        if match is None or match.end() == pos or not (match["coeff"] or match["factors"]):
            raise ValueError(f"cannot parse a term at position {pos} of {text!r}: {text[pos:]!r}")
        if terms and match["sign"] is None:
            raise ValueError(f"expected '+' or '-' before the term at position {pos} of {text!r}")
        coeff = _parse_coeff(match["coeff"], text) if match["coeff"] else 1.0 + 0j
        factors: list[tuple[int, str]] = []
        for factor in re.findall(_FACTOR, match["factors"] or ""):
            letter, qubit = factor[0], factor[1:]
            if not factor[1].isdigit() or letter not in "IXYZ":
                raise ValueError(
                    f"cannot read the factor {factor!r} in {text!r}: a factor is one of the "
                    "letters I, X, Y, Z followed by its qubit, such as 'Z3'"
                )
            if any(int(qubit) == q for q, _ in factors):
                raise ValueError(f"a term names qubit {int(qubit)} twice in {text!r}")
            factors.append((int(qubit), letter))
        terms.append((factors, -coeff if match["sign"] == "-" else coeff))
        pos = match.end()
    return terms


def _parse_coeff(literal: str, text: str) -> complex:
    try:
        value = complex(literal.replace(" ", ""))
    except ValueError:
        raise ValueError(f"cannot parse the coefficient {literal!r} in {text!r}") from None
    if not (math.isfinite(value.real) and math.isfinite(value.imag)):
        raise ValueError(f"the coefficient {literal!r} in {text!r} is not finite")
    return value


def format_terms(terms: Iterable[tuple[str, complex]]) -> str:
    """The text that parse_terms reads back to the same terms."""
    parts = []
    for k, (label, c) in enumerate(terms):
        sign, literal = _signed_coeff(c)
        prefix = ("-" if sign == "-" else "") if k == 0 else f" {sign} "
        parts.append(f"{prefix}{literal}*{label}")
    return "".join(parts)


def _signed_coeff(c: complex) -> tuple[str, str]:
    """(sign, literal) with a literal that parse_terms reads back to |c| up to the sign."""
    if c.imag == 0.0:
        return ("-" if math.copysign(1.0, c.real) < 0 else "+"), repr(abs(c.real))
    if c.real == 0.0:
        return ("-" if c.imag < 0 else "+"), f"{abs(c.imag)!r}j"
    return "+", f"({c.real!r}{'-' if c.imag < 0 else '+'}{abs(c.imag)!r}j)"
