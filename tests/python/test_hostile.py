"""Hostile arguments: elements whose __float__/__index__ empty, shrink or grow
the very container being converted, or raise. Each conversion must end in a
clean exception or in the result of the arguments as they were when the call
started (under ASan these cases read freed memory when a reader keeps raw
pointers into a list)."""

import copy
import math
import warnings

import pytest

import tessara_mesher as tm

from hostile_cases import CALLS, Boom, mutation_cases, numeric_paths, run_mutated, size_field

CLEAN = (TypeError, ValueError, KeyError, IndexError, OverflowError, Boom)


def _comparable(result):
    if isinstance(result, tm.VolumeInput):
        return (result.boundary_vertices, result.boundary_triangles, result.target_edge_length)
    if isinstance(result, tm.FaceOutput):
        return (result.triangles, result.interior_uv_vertices)
    if isinstance(result, tm.EdgeInput):
        return (result.edge_id, result.uv_points, result.reversed)
    return result


def _dict_on_path(value, path):
    for key in path:
        if isinstance(value, dict):
            return True
        value = value[key]
    return False


@pytest.mark.parametrize("action", ["clear", "shrink", "grow", "raise"])
@pytest.mark.parametrize("name,index,path", mutation_cases(), ids=lambda x: str(x))
def test_mutating_callbacks_give_a_clean_error_or_the_unmutated_result(name, index, path, action):
    fn, args = CALLS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = _comparable(fn(*copy.deepcopy(args)))
        try:
            got = _comparable(run_mutated(name, index, path, action))
        except CLEAN:
            return
    # Mode problems never raise: a mode that fails to parse makes the face
    # coarse with a warning instead.
    if name in ("FaceInput.mode=adaptive", "mesh_face.fine") and action == "raise":
        return
    assert action != "raise", "the callback's exception was swallowed"
    if not _dict_on_path(args[index], path):
        assert got == expected


def test_every_call_has_a_mutation_case():
    covered = {name for name, _, _ in mutation_cases()}
    assert covered == set(CALLS)


@pytest.mark.parametrize("call", [
    lambda d: tm.meshadapt_face([[0, 0], [1, 0], [0, 1]], d),
    lambda d: tm.meshadapt_faces_parallel([([[0, 0], [1, 0], [0, 1]], d)]),
    lambda d: tm.meshadapt_face_init([[0, 0], [1, 0], [0, 1]], d),
    lambda d: tm.meshadapt_face_step_py([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], d),
])
@pytest.mark.parametrize("key", ["nu", "v_max", "metric_g"])
def test_a_missing_size_field_key_names_the_dict_and_the_key(call, key):
    d = size_field()
    del d[key]
    with pytest.raises(KeyError) as err:
        call(d)
    assert err.value.args == (f"size field: missing key '{key}'",)


def test_a_missing_key_in_a_mode_size_field_still_falls_back_to_coarse():
    d = size_field()
    del d["nu"]
    with pytest.warns(UserWarning, match=r'tuple \("adaptive", \.\.\.\)'):
        face = tm.FaceInput(1, [tm.EdgeInput(0, [[0, 0], [1, 0], [1, 1], [0, 0]])], mode=("adaptive", d))
    assert face.mode == "coarse"


class _BadIndex:
    def __index__(self):
        return "seven"


class _BadFloat:
    def __float__(self):
        return "seven"


@pytest.mark.parametrize("call,arg", [
    (lambda: tm.remap_tris([[0, 1, _BadIndex()]], [0, 1, 2]), "triangles"),
    (lambda: tm.merge_boundary_only_3d([[0, 0, 0]], _BadIndex()), "n_boundary"),
    (lambda: tm.bbox_diagonal([[0, 0, _BadFloat()]]), "vertices"),
    (lambda: tm.EdgeInput(_BadIndex(), [[0, 0]]), "edge_id"),
])
def test_a_dunder_returning_the_wrong_type_is_the_conversion_type_error(call, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        call()


class _Endless:
    """A sequence whose __getitem__ never raises IndexError."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        return [float(i), 0.0, 0.0]


def test_a_sequence_is_read_up_to_its_length():
    assert tm.bbox_diagonal(_Endless()) == 2.0


def test_paths_cover_nested_leaves():
    assert numeric_paths({"a": [1, (2.5, True)]}) == [("a", 0), ("a", 1, 0)]
    assert math.isfinite(tm.bbox_diagonal(CALLS["bbox_diagonal"][1][0]))
