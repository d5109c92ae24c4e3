"""Argument conversion shared by every entry point: accepted forms, exact
messages, the buffer fast path and size-field dictionaries."""

import math
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tessara_mesher as tm

E = tm.EdgeInput(0, [[0, 0], [1, 0]])


def conv(kind, value):
    """Drives one conversion through an attribute that uses it."""
    if kind == "uv":
        return tm.EdgeInput(0, value).uv_points
    if kind == "u64":
        return tm.EdgeInput(value, []).edge_id
    if kind == "bool":
        return tm.EdgeInput(0, [], value).reversed
    raise AssertionError(kind)


# (call, exception, exact message or None when the interpreter's own text)
MESSAGE_CASES = [
    (lambda: tm.EdgeInput(1, "ab"), TypeError, "argument 'uv_points': 'str' object cannot be converted to 'Sequence'"),
    (lambda: tm.EdgeInput(1, b"ab"), TypeError, "argument 'uv_points': 'bytes' object cannot be converted to 'Sequence'"),
    (lambda: tm.EdgeInput(1, ["ab"]), TypeError, "argument 'uv_points': 'str' object cannot be converted to 'Sequence'"),
    (lambda: tm.EdgeInput(1, 5), TypeError, "argument 'uv_points': 'int' object cannot be converted to 'Sequence'"),
    (lambda: tm.EdgeInput(1, {0: 1}), TypeError, "argument 'uv_points': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: tm.EdgeInput(1, [[0, 0], 7]), TypeError, "argument 'uv_points': 'int' object cannot be converted to 'Sequence'"),
    (lambda: tm.EdgeInput(1, [[0, "x"]]), TypeError, "argument 'uv_points': 'str' object cannot be converted to 'float'"),
    (lambda: tm.EdgeInput(1, [[0, None]]), TypeError, "argument 'uv_points': 'NoneType' object cannot be converted to 'float'"),
    (lambda: tm.EdgeInput(1, [[0, 0, 0]]), ValueError, "expected a sequence of length 2 (got 3)"),
    (lambda: tm.EdgeInput(1, [(0,)]), ValueError, "expected a sequence of length 2 (got 1)"),
    (lambda: tm.EdgeInput(1, np.zeros((4, 3))), ValueError, "expected a sequence of length 2 (got 3)"),
    (lambda: tm.EdgeInput(1, [[0, 2**2000]]), OverflowError, None),
    (lambda: tm.EdgeInput(1.0, []), TypeError, "argument 'edge_id': 'float' object cannot be converted to 'int'"),
    (lambda: tm.EdgeInput("1", []), TypeError, "argument 'edge_id': 'str' object cannot be converted to 'int'"),
    (lambda: tm.EdgeInput(-1, []), OverflowError, None),
    (lambda: tm.EdgeInput(2**64, []), OverflowError, None),
    (lambda: tm.EdgeInput(0, [], 1), TypeError, "argument 'reversed': 'int' object cannot be converted to 'bool'"),
    (lambda: tm.EdgeInput(0, [], np.bool_(True)), TypeError, "argument 'reversed': 'numpy.bool' object cannot be converted to 'bool'"),
    (lambda: tm.FaceInput(1, [E, 5]), TypeError, "argument 'boundary_edges': 'int' object cannot be converted to 'EdgeInput'"),
    (lambda: tm.FaceInput(1, E), TypeError, "argument 'boundary_edges': 'EdgeInput' object cannot be converted to 'Sequence'"),
    (lambda: tm.FaceInput(1, [], holes="ab"), TypeError, "argument 'holes': 'str' object cannot be converted to 'Sequence'"),
    (lambda: tm.FaceInput(1, [], holes=[E]), TypeError, "argument 'holes': 'EdgeInput' object cannot be converted to 'Sequence'"),
    (lambda: tm.FaceInput(1, [], holes=None), TypeError, "argument 'holes': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: tm.FaceInput(1, [], is_planar=0), TypeError, "argument 'is_planar': 'int' object cannot be converted to 'bool'"),
    (lambda: tm.mesh_face([]), TypeError, "argument 'input': 'list' object cannot be converted to 'FaceInput'"),
    (lambda: tm.mesh_faces_parallel("ab"), TypeError, "argument 'inputs': 'str' object cannot be converted to 'Sequence'"),
    (lambda: tm.mesh_faces_dag([E]), TypeError, "argument 'inputs': 'EdgeInput' object cannot be converted to 'FaceInput'"),
    (lambda: tm.set_thread_count(-1), OverflowError, None),
    (lambda: tm.set_thread_count(2.0), TypeError, "argument 'n': 'float' object cannot be converted to 'int'"),
]


@pytest.mark.parametrize("call, exc, message", MESSAGE_CASES, ids=range(len(MESSAGE_CASES)))
def test_conversion_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("attr, value, exc", [
    ("uv_points", [[1, 2, 3]], ValueError),
    ("uv_points", "ab", TypeError),
    ("edge_id", -1, OverflowError),
    ("reversed", None, TypeError),
])
def test_setters_convert_like_the_constructor_and_keep_the_old_value(attr, value, exc):
    edge = tm.EdgeInput(3, [[0, 0], [1, 1]], True)
    with pytest.raises(exc):
        setattr(edge, attr, value)
    assert (edge.edge_id, edge.uv_points, edge.reversed) == (3, [[0.0, 0.0], [1.0, 1.0]], True)


class Seq:
    """A minimal sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


grid = np.arange(12, dtype=np.float64).reshape(6, 2)
EXPECTED_GRID = [[float(a), float(b)] for a, b in grid]

UV_ACCEPTED = [
    ("lists", [[0, 1], [2, 3]], [[0.0, 1.0], [2.0, 3.0]]),
    ("tuples", ((0.5, 1), (2, 3.5)), [[0.5, 1.0], [2.0, 3.5]]),
    ("custom-seq-and-range", Seq(range(2), Seq(Fraction(1, 2), Decimal("0.25"))), [[0.0, 1.0], [0.5, 0.25]]),
    ("numpy-scalars", [[np.float32(0.5), np.int64(2)]], [[0.5, 2.0]]),
    ("empty", [], []),
    ("special", [[math.inf, -0.0]], [[math.inf, -0.0]]),
    ("c-contiguous", grid, EXPECTED_GRID),
    ("fortran", np.asfortranarray(grid), EXPECTED_GRID),
    ("strided-rows", grid[::2], EXPECTED_GRID[::2]),
    ("reversed-columns", grid[:, ::-1], [[b, a] for a, b in EXPECTED_GRID]),
    ("float32", grid.astype(np.float32), EXPECTED_GRID),
    ("int32", grid.astype(np.int32), EXPECTED_GRID),
    ("uint8", grid.astype(np.uint8), EXPECTED_GRID),
    ("big-endian", grid.astype(">f8"), EXPECTED_GRID),
    ("object-array", grid.astype(object), EXPECTED_GRID),
    ("empty-array", np.zeros((0, 2)), []),
    ("list-of-1d-arrays", list(grid), EXPECTED_GRID),
    ("memoryview", memoryview(grid), EXPECTED_GRID),
]


@pytest.mark.parametrize("name, value, expected", UV_ACCEPTED, ids=[c[0] for c in UV_ACCEPTED])
def test_uv_lists_accept_any_sequence_and_numeric_buffers(name, value, expected):
    got = conv("uv", value)
    assert got == expected
    assert all(type(c) is float for p in got for c in p)


def test_nan_survives_conversion():
    [[u, v]] = conv("uv", np.array([[math.nan, 1.0]]))
    assert math.isnan(u) and v == 1.0


@pytest.mark.parametrize("value, expected", [
    (0, 0), (2**64 - 1, 2**64 - 1), (np.uint64(2**64 - 1), 2**64 - 1), (np.int8(5), 5), (True, 1),
])
def test_unsigned_ints_cover_the_whole_range(value, expected):
    assert conv("u64", value) == expected


# ---- conversions used by the other entry points, through VolumeInput ----

volume = pytest.mark.skipif(not hasattr(tm, "VolumeInput"), reason="volume classes not built")


@volume
@pytest.mark.parametrize("tris", [
    [[0, 1, 2], (2, 3, 0)],
    np.array([[0, 1, 2], [2, 3, 0]], dtype=np.int64),
    np.array([[0, 1, 2], [2, 3, 0]], dtype=np.uint16),
    np.array([[0, 2], [1, 3], [2, 0]], dtype=np.int32).T,
    [np.array([0, 1, 2]), np.array([2, 3, 0])],
], ids=["lists", "int64", "uint16", "transposed", "row-arrays"])
def test_index_triples_from_lists_and_integer_arrays(tris):
    vi = tm.VolumeInput(np.eye(4, 3), tris, 1)
    assert vi.boundary_triangles == [[0, 1, 2], [2, 3, 0]]
    assert vi.boundary_vertices == [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]]
    assert vi.target_edge_length == 1.0 and type(vi.target_edge_length) is float


@volume
@pytest.mark.parametrize("tris", [[[0, 1, 2**64 - 1], [5, 5, 5]], [[k, k + 1, k + 2] for k in range(50)] * 3])
def test_index_triples_read_back_exactly_dense_or_sparse(tris):
    vi = tm.VolumeInput([], tris, 1.0)
    assert vi.boundary_triangles == tris
    vi.boundary_triangles[0][0] = 77      # every read is a fresh list
    assert vi.boundary_triangles == tris


@volume
@pytest.mark.parametrize("tris, exc, message", [
    (np.array([[0, -1, 2]]), OverflowError, None),
    ([[0, -1, 2]], OverflowError, None),
    (np.zeros((2, 3)), TypeError, "argument 'boundary_triangles': 'float' object cannot be converted to 'int'"),
    ([[0, 1.0, 2]], TypeError, "argument 'boundary_triangles': 'float' object cannot be converted to 'int'"),
    (np.zeros((2, 4), dtype=np.int64), ValueError, "expected a sequence of length 3 (got 4)"),
    ([[0, 1]], ValueError, "expected a sequence of length 3 (got 2)"),
])
def test_index_triple_errors(tris, exc, message):
    with pytest.raises(exc) as info:
        tm.VolumeInput([[0, 0, 0]], tris, 1.0)
    if message is not None:
        assert str(info.value).replace("numpy.float64", "float") == message


# ---- size-field dictionaries ----

FIELD = {"nu": 2, "nv": 2, "u_min": 0, "u_max": 1.0, "v_min": 0.0, "v_max": 1,
         "target_h": [1.0] * 4, "metric_e": (1, 1, 1, 1), "metric_f": np.zeros(4), "metric_g": [1.0] * 4}
REQUIRED = ["nu", "nv", "u_min", "u_max", "v_min", "v_max", "target_h", "metric_e", "metric_f", "metric_g"]


class DictSubclass(dict):
    pass


def drop(key):
    d = dict(FIELD)
    del d[key]
    return d


# dictionary -> whether parsing succeeds (mode reads back "adaptive" silently)
SIZE_FIELD_CASES = [
    ("valid", FIELD, True),
    ("dict-subclass", DictSubclass(FIELD), True),
    ("extra-keys", dict(FIELD, extra="ignored", nu_extra=[1]), True),
    ("short-grids-not-checked-here", dict(FIELD, target_h=[1.0]), True),
    ("optional-ok", dict(FIELD, target_h1=[1.0] * 4, target_h2=np.ones(4), curvature_angle=(0, 0, 0, 0)), True),
    ("optional-str", dict(FIELD, target_h1="abc"), True),
    ("optional-bad-item", dict(FIELD, target_h2=[1.0, "x"]), True),
    ("optional-none", dict(FIELD, curvature_angle=None), True),
    ("nu-negative", dict(FIELD, nu=-1), False),
    ("nu-float", dict(FIELD, nu=2.0), False),
    ("nu-str", dict(FIELD, nu="2"), False),
    ("u_min-str", dict(FIELD, u_min="0"), False),
    ("target_h-str", dict(FIELD, target_h="1111"), False),
    ("metric_g-bad-item", dict(FIELD, metric_g=[1, 1, None, 1]), False),
] + [("missing-" + k, drop(k), False) for k in REQUIRED]


@pytest.mark.parametrize("name, field, ok", SIZE_FIELD_CASES, ids=[c[0] for c in SIZE_FIELD_CASES])
def test_size_field_parsing_through_the_mode(name, field, ok):
    face = tm.FaceInput(1, [E])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        face.mode = ("adaptive", field)
    assert face.mode == ("adaptive" if ok else "coarse")
    expected = [] if ok else ['tessara-mesher: unrecognized mesh mode (tuple ("adaptive", ...)), '
                              'falling back to "coarse"']
    assert [str(w.message) for w in caught] == expected


meshadapt = pytest.mark.skipif(not hasattr(tm, "meshadapt_face_init"), reason="MeshAdapt entry points not built")


@meshadapt
@pytest.mark.parametrize("field, exc, message", [
    (drop("metric_e"), KeyError, None),
    (dict(FIELD, nu=-1), OverflowError, None),
    (dict(FIELD, target_h="abc"), TypeError, "argument 'target_h': 'str' object cannot be converted to 'Sequence'"),
    (dict(FIELD, v_max=[1]), TypeError, "argument 'v_max': 'list' object cannot be converted to 'float'"),
])
def test_size_field_parse_failures_surface_where_they_are_raised(field, exc, message):
    with pytest.raises(exc) as info:
        tm.meshadapt_face_init([[0, 0], [1, 0], [0, 1]], field)
    if message is not None:
        assert str(info.value) == message


# ---- random inputs never crash and fail only with the documented types ----

scalars = st.one_of(st.none(), st.booleans(), st.integers(min_value=-2**70, max_value=2**70),
                    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=3), st.binary(max_size=2))
nested = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                        st.tuples(inner, inner),
                                                        st.dictionaries(st.text(max_size=2), inner, max_size=2)),
                      max_leaves=12)
DOCUMENTED = (TypeError, ValueError, OverflowError)


def plain_uv(value):
    """What a successful uv conversion must give, or None when it must fail."""
    if not isinstance(value, (list, tuple)):
        return None
    out = []
    for item in value:
        if not isinstance(item, (list, tuple)) or len(item) != 2:
            return None
        if not all(isinstance(c, (int, float)) for c in item):
            return None
        try:
            out.append([float(c) for c in item])
        except OverflowError:
            return None
    return out


@settings(max_examples=300, deadline=None)
@given(nested)
def test_random_uv_inputs_convert_or_raise_documented_errors(value):
    expected = plain_uv(value)
    try:
        got = conv("uv", value)
    except DOCUMENTED:
        assert expected is None
    else:
        assert got == expected or all(math.isnan(a) == math.isnan(b) for p, q in zip(got, expected)
                                      for a, b in zip(p, q))


@settings(max_examples=200, deadline=None)
@given(nested, nested)
def test_random_modes_and_size_fields_never_raise(value, grid_value):
    face = tm.FaceInput(1, [E])
    field = dict(FIELD, target_h=grid_value, target_h1=value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        face.mode = value
        assert face.mode in ("coarse", "adaptive") or face.mode[0] == "fine"
        face.mode = ("adaptive", field)
        assert face.mode in ("coarse", "adaptive")
