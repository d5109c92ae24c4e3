"""The companion package: picklable specs, arrays, face points, size-field checks, writers."""

import math
import pickle
import warnings

import numpy as np
import pytest

import tessara_mesher as tm
from conftest import circle_points, polygon_edges

tools = pytest.importorskip("tessara_mesher_tools")
from tessara_mesher_tools import (  # noqa: E402
    EdgeSpec,
    FaceResult,
    FaceSpec,
    SizeFieldError,
    SizeFieldSpec,
    VolumeSpec,
    face_points,
    first_batch_error,
    mesh_face_spec,
    mesh_volume_spec,
    to_arrays,
    validate_size_field,
)


def field_dict(nu=3, nv=3, h=0.08, box=(0.0, 2.0, 0.0, 1.0)):
    n = nu * nv
    return {"nu": nu, "nv": nv, "u_min": box[0], "u_max": box[1], "v_min": box[2], "v_max": box[3],
            "target_h": [h * (1 + (k % nu)) for k in range(n)], "metric_e": [1.0] * n,
            "metric_f": [0.0] * n, "metric_g": [1.0] * n}


def plate_with_hole(mode):
    """A 2 x 1 plate (edges sampled, so wire points are shared between edges)
    with a clockwise circular hole given as one closed polyline, reversed."""
    outer = polygon_edges([[0, 0], [2, 0], [2, 1], [0, 1]], per_edge=4)
    hole_pts = circle_points(0.6, 0.5, 0.25, 24)
    hole = [tm.EdgeInput(50, hole_pts + [hole_pts[0]], reversed=True)]  # reversed: clockwise
    return tm.FaceInput(3, outer, holes=[hole], mode=mode)


def signed_areas(uv, tris):
    a, b, c = uv[tris[:, 0]], uv[tris[:, 1]], uv[tris[:, 2]]
    return 0.5 * ((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0]))


@pytest.fixture(scope="module")
def cube():
    v = [[x, y, z] for x in (0.0, 1.0) for y in (0.0, 1.0) for z in (0.0, 1.0)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    t = [tri for a, b, c, d in quads for tri in ((a, b, c), (a, c, d))]
    return v, t


class TestArrays:
    def test_face_and_volume_arrays_equal_the_lists(self, cube):
        out = tm.mesh_face(plate_with_hole(("fine", 0.1)))
        uv, tris = to_arrays(out)
        assert uv.dtype == np.float64 and uv.shape == (len(out.interior_uv_vertices), 2)
        assert tris.dtype == np.int64 and np.array_equal(tris, np.asarray(out.triangles))
        assert np.array_equal(uv, np.asarray(out.interior_uv_vertices))
        assert to_arrays(out, index_dtype=np.int32).triangles.dtype == np.int32

        vol = tm.mesh_volume(tm.VolumeInput(*cube, 0.3))
        pts, tets = to_arrays(vol)
        assert tets.shape == (len(vol.tetrahedra), 4) and np.array_equal(tets, np.asarray(vol.tetrahedra))
        assert np.array_equal(pts, np.asarray(vol.interior_vertices).reshape(-1, 3))

    def test_empty_results_keep_their_width(self, cube):
        # A large target: the boundary alone, no interior vertex.
        vol = tm.mesh_volume(tm.VolumeInput(*cube, 10.0))
        assert to_arrays(vol).interior_vertices.shape == (0, 3)
        out = tm.mesh_face(tm.FaceInput(1, [tm.EdgeInput(0, [[0, 0], [1, 0]])]))
        assert to_arrays(out).triangles.shape == (0, 3)

    def test_other_objects_are_refused(self):
        with pytest.raises(TypeError, match="FaceOutput or VolumeOutput"):
            to_arrays([[0, 1, 2]])


class TestFacePoints:
    @pytest.mark.parametrize("mode", ["coarse", ("fine", 0.08), ("adaptive", field_dict())])
    def test_points_follow_the_mesher_numbering(self, mode):
        # Wrongly numbered wire points would give triangles of the wrong
        # orientation or overlapping ones: the areas would not add up.
        face = plate_with_hole(mode)
        out = tm.mesh_face(face)
        uv = face_points(face, out)
        assert len(uv) == out.num_boundary_vertices + len(out.interior_uv_vertices)
        areas = signed_areas(uv, np.asarray(out.triangles))
        polygon = 0.5 * 24 * 0.25 ** 2 * math.sin(2 * math.pi / 24)
        assert areas.min() > 0
        assert areas.sum() == pytest.approx(2.0 - polygon, rel=1e-9)
        # The spec of the same face gives the same points.
        spec = FaceSpec.from_input(face, size_field=mode[1] if mode[0] == "adaptive" else None)
        assert np.array_equal(face_points(spec, out), uv)

    def test_output_of_another_face_is_refused(self):
        out = tm.mesh_face(plate_with_hole("coarse"))
        other = tm.FaceInput(1, polygon_edges([[0, 0], [1, 0], [1, 1]]))
        with pytest.raises(ValueError, match="not this face's"):
            face_points(other, out)


class TestSpecs:
    @pytest.mark.parametrize("mode", [("fine", 0.07), ("adaptive", field_dict(h=0.05))])
    def test_pickled_spec_meshes_as_the_face_itself(self, mode):
        face = plate_with_hole(mode)
        spec = FaceSpec.from_input(face, size_field=mode[1] if mode[0] == "adaptive" else None)
        clone = pickle.loads(pickle.dumps(spec))
        res = mesh_face_spec(clone)
        direct = tm.mesh_face(face)
        assert isinstance(res, FaceResult) and res.face_id == 3
        assert np.array_equal(res.triangles, np.asarray(direct.triangles))
        assert np.array_equal(res.uv, face_points(face, direct))
        assert pickle.loads(pickle.dumps(res)).equals(res)
        # The size field travelled (a coarse mesh has far fewer triangles).
        assert len(res.triangles) > 4 * len(tm.mesh_face(plate_with_hole("coarse")).triangles)

    def test_adaptive_input_needs_its_field(self):
        with pytest.raises(ValueError, match="size_field"):
            FaceSpec.from_input(plate_with_hole(("adaptive", field_dict())))

    @pytest.mark.parametrize("mode, match", [
        (["fine", 2.0], "unrecognised mesh mode"),
        ("FINE", "unrecognised mesh mode"),
        (("fine", "2"), "unrecognised mesh mode"),
        (("fine", 0.0), "positive finite"),
        (("fine", math.nan), "positive finite"),
        ("adaptive", "needs its size field"),
        (("adaptive", [1, 2]), "size-field dict"),
        (("adaptive", {"nu": "3"}), "lacks the key"),
    ])
    def test_modes_the_module_would_turn_coarse_raise(self, mode, match):
        edges = [EdgeSpec(0, [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]])]
        with pytest.raises(ValueError, match=match):
            FaceSpec(1, edges, mode=mode)

    def test_modes_normalise(self):
        edges = [EdgeSpec(0, [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]])]
        assert FaceSpec(1, edges).mode == "coarse"
        assert FaceSpec(1, edges, mode=None).mode == "coarse"
        assert FaceSpec(1, edges, mode="fine").mode == ("fine", 1.0)
        assert FaceSpec(1, edges, mode=("fine", 2)).mode == ("fine", 2.0)
        assert isinstance(FaceSpec(1, edges, mode=("adaptive", field_dict())).mode, SizeFieldSpec)

    def test_volume_spec_round_trip(self, cube):
        spec = pickle.loads(pickle.dumps(VolumeSpec(np.asarray(cube[0]), cube[1], 0.3)))
        res = mesh_volume_spec(spec)
        direct = tm.mesh_volume(tm.VolumeInput(*cube, 0.3))
        assert res.num_boundary_vertices == 8 and np.array_equal(res.vertices[:8], np.asarray(cube[0]))
        assert np.array_equal(res.tetrahedra, np.asarray(direct.tetrahedra))
        assert res.stats == direct.boundary_recovery_stats
        assert pickle.loads(pickle.dumps(res)).equals(res)

    @pytest.mark.parametrize("args, exc", [
        (([[0, 0]], [[0, 0, 0]], 1.0), ValueError),       # 2-D points
        (([[0, 0, 0]], [[0, 0, -1]], 1.0), ValueError),    # negative index
        (([[0, 0, 0]], [[0, 0, 0]], 0.0), ValueError),     # no size
        (("abc", [[0, 0, 0]], 1.0), TypeError),
    ])
    def test_volume_spec_checks(self, args, exc):
        with pytest.raises(exc):
            VolumeSpec(*args)


class TestSizeFieldValidation:
    @pytest.mark.parametrize("change, match", [
        ({"nu": "3"}, "'nu': expected a positive int"),
        ({"nv": 0}, "'nv': expected a positive int"),
        ({"u_max": math.inf}, "finite"),
        ({"u_max": 0.0}, "must exceed u_min"),
        ({"target_h": [0.1] * 8}, "8 values for a grid of nu \\* nv = 9"),
        ({"metric_e": "abc"}, "got a str"),
        ({"metric_g": [1.0] * 8 + [math.nan]}, "non-finite"),
        ({"target_h": [0.1] * 8 + [0.0]}, "not positive"),
        ({"metric_e": [-1.0] * 9}, "negative"),
        ({"metric_f": [2.0] * 9}, "indefinite"),
        ({"target_h1": "abc"}, "'target_h1'"),
        ({"curvature_angle": [0.1, "x"]}, "'curvature_angle'"),
    ])
    def test_bad_fields_raise(self, change, match):
        d = {**field_dict(), **change}
        with pytest.raises(SizeFieldError, match=match):
            validate_size_field(d)

    def test_missing_keys_are_named(self):
        d = field_dict()
        del d["metric_f"], d["nv"]
        with pytest.raises(SizeFieldError, match="'nv', 'metric_f'"):
            validate_size_field(d)

    def test_where_the_module_falls_back_the_tools_raise(self):
        # The module warns and meshes coarse; a spec refuses the same field.
        d = {**field_dict(), "nu": "3"}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            face = plate_with_hole(("adaptive", d))
        assert face.mode == "coarse" and "falling back" in str(caught[0].message)
        with pytest.raises(SizeFieldError):
            FaceSpec(3, [EdgeSpec(0, [[0, 0], [1, 0]])], mode=("adaptive", d))

    def test_valid_field_and_pole_metric_pass(self):
        d = field_dict()
        d["metric_e"] = [0.0] * 3 + [1.0] * 6  # a pole row: E = 0
        out = validate_size_field(d)
        assert out["nu"] == 3 and out["metric_e"][0] == 0.0
        spec = SizeFieldSpec.from_dict(d)
        assert pickle.loads(pickle.dumps(spec)).to_dict() == out


class TestBatchErrors:
    def test_reported_error_is_the_batch_schedulers(self):
        big = polygon_edges([[0, 0], [1, 0], [1, 1], [0, 1]], per_edge=10) + [tm.EdgeInput(9, [[0, 0]])]
        small = [tm.EdgeInput(0, [[0, 0]])]
        faces = [tm.FaceInput(0, small), tm.FaceInput(1, polygon_edges([[0, 0], [1, 0], [1, 1]])),
                 tm.FaceInput(2, big)]
        with pytest.raises(ValueError) as batch:
            tm.mesh_faces_parallel(faces)
        specs = [FaceSpec.from_input(f) for f in faces]
        errors = []
        for i, s in enumerate(specs):
            try:
                mesh_face_spec(s)
            except ValueError as exc:
                errors.append((i, exc))
        assert str(first_batch_error(specs, errors)) == str(batch.value)
        assert first_batch_error(specs, []) is None


class TestWriters:
    def test_meshio_round_trip(self, tmp_path, cube):
        meshio = pytest.importorskip("meshio")
        from tessara_mesher_tools.io import write_face, write_surface, write_volume

        res = mesh_face_spec(FaceSpec.from_input(plate_with_hole(("fine", 0.1))))
        write_face(tmp_path / "face.vtu", res)
        back = meshio.read(tmp_path / "face.vtu")
        assert np.array_equal(back.cells_dict["triangle"], res.triangles)
        assert np.allclose(back.points[:, :2], res.uv) and not back.points[:, 2].any()

        vol = mesh_volume_spec(VolumeSpec(*cube, 0.3))
        write_volume(tmp_path / "vol.vtu", vol)
        assert np.array_equal(meshio.read(tmp_path / "vol.vtu").cells_dict["tetra"], vol.tetrahedra)
        # A raw VolumeOutput with no interior vertex (the empty-stack trap).
        out = tm.mesh_volume(tm.VolumeInput(*cube, 10.0))
        write_volume(tmp_path / "raw.vtu", out, boundary_vertices=cube[0])
        assert len(meshio.read(tmp_path / "raw.vtu").points) == 8
        with pytest.raises(TypeError, match="boundary_vertices"):
            write_volume(tmp_path / "x.vtu", out)

        write_surface(tmp_path / "s.obj", *cube)
        assert len(meshio.read(tmp_path / "s.obj").cells_dict["triangle"]) == 12
