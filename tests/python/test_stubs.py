"""The module's type stub against the committed reference, so signature changes show in review.

After an intended change of a binding, copy the installed _spinflux.pyi (next
to the installed module) to tests/python/reference/_spinflux.pyi.
"""

from __future__ import annotations

import difflib
import subprocess
import sys
from pathlib import Path

import pytest

import _spinflux

REFERENCE = Path(__file__).parent / "reference" / "_spinflux.pyi"


def _assert_same(actual: str, source: str) -> None:
    expected = REFERENCE.read_text()
    diff = "".join(
        difflib.unified_diff(
            expected.splitlines(keepends=True),
            actual.splitlines(keepends=True),
            fromfile=str(REFERENCE),
            tofile=source,
        )
    )
    assert not diff, f"the stub differs from the reference:\n{diff}"


def test_installed_stub_matches_the_reference() -> None:
    installed = Path(_spinflux.__file__).with_name("_spinflux.pyi")
    assert installed.is_file(), f"no stub was installed next to the module: {installed}"
    _assert_same(installed.read_text(), str(installed))


def test_stub_of_the_imported_module_matches_the_reference(tmp_path: Path) -> None:
    pytest.importorskip("nanobind.stubgen")
    out = tmp_path / "_spinflux.pyi"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "nanobind.stubgen",
            "-m",
            "_spinflux",
            "--include-private",
            "-o",
            str(out),
            "-q",
        ],
        check=True,
    )
    _assert_same(out.read_text(), "stub generated from the imported module")


def test_module_attribute_order() -> None:
    names = [name for name in vars(_spinflux) if not name.startswith("__")]
    assert names == [
        "_PauliWord",
        "_Hamiltonian",
        "_evolve_higham",
        "_evolve_krylov",
        "_apply",
        "_step_plan",
        "_check_call",
        "_MAX_QUBITS",
        "_evolve_chebyshev",
        "_spectral_bounds",
        "_bessel_j",
        "_evolve_imaginary",
        "_imaginary_plan",
        "_bessel_i_scaled",
        "_kpm_moments",
        "_inner",
        "_largest_part",
        "_inner_pair",
        "_expectation",
        "_operator_numbers",
        "_U1Basis",
        "_SectorOperator",
        "_SymmetricBasis",
        "_SymmetricOperator",
        "_check_commutes",
        "_Workspace",
        "_Operator",
    ]
