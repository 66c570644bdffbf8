"""The module's classes: construction, conversions and accessors."""

import gc

import pytest

import _spinflux as sf

pmp = pytest.mark.parametrize


def test_module_docstring_and_attribute_order():
    assert sf.__doc__ == "Spinflux C++ core bindings"
    names = [n for n in vars(sf) if n.startswith("_") and not n.startswith("__")]
    assert names[:4] == ["_PauliWord", "_Hamiltonian", "_evolve_higham", "_evolve_krylov"]
    assert sf._PauliWord.__module__ == "_spinflux"
    assert sf._Hamiltonian.__module__ == "_spinflux"


@pmp(
    "method, text",
    [
        (sf._PauliWord.__init__, "__init__(self, coeff: complex, string: str) -> None"),
        (sf._PauliWord._num_qubits, "_num_qubits(self) -> int"),
        (sf._PauliWord._get_coeff, "_get_coeff(self) -> complex"),
        (sf._PauliWord._get_string, "_get_string(self) -> str"),
        (
            sf._Hamiltonian.__init__,
            "__init__(self, pwords: collections.abc.Sequence[_spinflux._PauliWord]) -> None",
        ),
        (sf._Hamiltonian._num_terms, "_num_terms(self) -> int"),
        (sf._Hamiltonian._get_pwords, "_get_pwords(self) -> list[_spinflux._PauliWord]"),
    ],
)
def test_signatures(method, text):
    assert method.__doc__.splitlines()[0] == text


@pmp(
    "coeff, expected",
    [(1, 1 + 0j), (1.5, 1.5 + 0j), (2 - 3j, 2 - 3j), (True, 1 + 0j)],
)
def test_coefficient_conversion(coeff, expected):
    w = sf._PauliWord(coeff, "XY")
    assert w._get_coeff() == expected
    assert type(w._get_coeff()) is complex


def test_object_with_dunder_complex_is_accepted():
    class Amp:
        def __complex__(self):
            return 0.5j

    assert sf._PauliWord(Amp(), "Z")._get_coeff() == 0.5j


def test_keywords_equal_positional():
    a = sf._PauliWord(0.5, "YZ")
    b = sf._PauliWord(string="YZ", coeff=0.5)
    assert (a._get_coeff(), a._get_string()) == (b._get_coeff(), b._get_string())


@pmp(
    "args",
    [
        (1.0, b"XY"),
        (None, "XY"),
        (1.0, None),
        ("1.0", "XY"),
        (1.0,),
        (1.0, 5),
    ],
)
def test_word_argument_mismatch(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sf._PauliWord(*args)


@pmp(
    "string, qubits",
    [("", 0), ("XYZ", 3), ("xyzI", 4), ("\u00e9", 2), ("I\u20acZ", 5)],
)
def test_string_round_trip_and_byte_count(string, qubits):
    w = sf._PauliWord(1 + 2j, string)
    assert w._get_string() == string
    assert w._num_qubits() == qubits
    assert w._get_coeff() == 1 + 2j


def test_coefficient_kept_exactly_with_y_letters():
    assert sf._PauliWord(0.25 - 1j, "YYY")._get_coeff() == 0.25 - 1j


@pmp("n", [62])
def test_longest_word_accepted(n):
    assert sf._PauliWord(1.0, "X" * n)._num_qubits() == n


@pmp("n", [63, 100])
def test_too_long_word_rejected(n):
    with pytest.raises(ValueError, match=rf"at most 62 letters, got {n}"):
        sf._PauliWord(1.0, "Z" * n)


def words():
    return [sf._PauliWord(1.0, "XZ"), sf._PauliWord(0.5j, "II"), sf._PauliWord(-2, "YY")]


@pmp(
    "make",
    [
        lambda ws: sf._Hamiltonian(ws),
        lambda ws: sf._Hamiltonian(tuple(ws)),
        lambda ws: sf._Hamiltonian(pwords=ws),
    ],
    ids=["list", "tuple", "keyword"],
)
def test_hamiltonian_from_sequences(make):
    ws = words()
    h = make(ws)
    assert h._num_terms() == 3
    assert h._num_qubits() == 2
    got = h._get_pwords()
    assert type(got) is list
    assert [(w._get_coeff(), w._get_string()) for w in got] == [
        (w._get_coeff(), w._get_string()) for w in ws
    ]
    assert all(g is not w for g, w in zip(got, ws))
    assert all(a is not b for a, b in zip(got, h._get_pwords()))


def test_hamiltonian_from_custom_sequence():
    class Seq:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    assert sf._Hamiltonian(Seq(words()))._num_terms() == 3


@pmp(
    "pwords",
    [
        iter(words()),
        [sf._PauliWord(1.0, "X"), None],
        [sf._PauliWord(1.0, "X"), 3],
        "XZ",
        None,
    ],
    ids=["iterator", "none-element", "int-element", "str", "none"],
)
def test_hamiltonian_argument_mismatch(pwords):
    with pytest.raises(TypeError):
        sf._Hamiltonian(pwords)


def test_empty_hamiltonian_rejected():
    with pytest.raises(ValueError, match="at least one term"):
        sf._Hamiltonian([])


def test_unequal_lengths_rejected():
    ws = [sf._PauliWord(1.0, "XX"), sf._PauliWord(1.0, "ZZ"), sf._PauliWord(1.0, "Z")]
    with pytest.raises(ValueError, match=r"term 2 \('Z'\) has 1, term 0 has 2"):
        sf._Hamiltonian(ws)


def test_words_outlive_their_hamiltonian():
    h = sf._Hamiltonian(words())
    got = h._get_pwords()
    del h
    gc.collect()
    assert got[2]._get_string() == "YY"
    assert sf._Hamiltonian(got)._num_terms() == 3


def test_hamiltonian_keeps_no_reference_to_inputs():
    ws = words()
    h = sf._Hamiltonian(ws)
    ws.clear()
    gc.collect()
    assert h._num_terms() == 3


@pmp("obj", [sf._PauliWord(1.0, "X"), sf._Hamiltonian([sf._PauliWord(1.0, "X")])])
def test_accessor_with_argument_and_new_attribute(obj):
    with pytest.raises(TypeError):
        obj._num_qubits(1)
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_subclass_of_word_is_accepted():
    class Named(sf._PauliWord):
        pass

    h = sf._Hamiltonian([Named(2.0, "ZI"), sf._PauliWord(1.0, "IX")])
    assert h._get_pwords()[0]._get_coeff() == 2.0
