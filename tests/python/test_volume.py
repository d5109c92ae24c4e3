"""Volume meshing from Python: classes, conversions, errors and a real mesh."""

import math

import pytest

import tessara_mesher as tm

TET_VERTS = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
TET_TRIS = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]


def box_surface(lo, hi, n):
    """Axis-aligned box with each face an n x n grid of split squares."""
    index = {}
    verts = []

    def vid(i, j, k):
        key = (i, j, k)
        if key not in index:
            index[key] = len(verts)
            verts.append([lo[a] + (hi[a] - lo[a]) * key[a] / n for a in range(3)])
        return index[key]

    tris = []
    for fixed, val, ua, va in [(0, 0, 2, 1), (0, 1, 1, 2), (1, 0, 0, 2), (1, 1, 2, 0), (2, 0, 1, 0), (2, 1, 0, 1)]:
        for a in range(n):
            for b in range(n):
                q = []
                for da, db in [(0, 0), (1, 0), (1, 1), (0, 1)]:
                    ijk = [0, 0, 0]
                    ijk[fixed] = val * n
                    ijk[ua] = a + da
                    ijk[va] = b + db
                    q.append(vid(*ijk))
                tris += [[q[0], q[1], q[2]], [q[0], q[2], q[3]]]
    return verts, tris


def signed_volume(p, t):
    a, b, c, d = (p[i] for i in t)
    u = [b[k] - a[k] for k in range(3)]
    v = [c[k] - a[k] for k in range(3)]
    w = [d[k] - a[k] for k in range(3)]
    return (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0])
            + u[2] * (v[0] * w[1] - v[1] * w[0])) / 6


def test_docstrings_and_signatures():
    assert tm.VolumeInput.__doc__.strip() == "Input for volume (tetrahedral) meshing."
    assert tm.VolumeOutput.__doc__.strip() == "Output from volume meshing."
    assert tm.mesh_volume.__text_signature__ == "(input)"
    assert "Mesh a volume with tetrahedra." in tm.mesh_volume.__doc__
    assert str(tm.VolumeInput.__text_signature__) == "(boundary_vertices, boundary_triangles, target_edge_length)"


def test_small_tetrahedron_gives_the_boundary_only_mesh():
    out = tm.mesh_volume(tm.VolumeInput(TET_VERTS, TET_TRIS, 10.0))
    assert out.interior_vertices == []
    assert len(out.tetrahedra) == 1
    assert signed_volume(TET_VERTS, out.tetrahedra[0]) > 0
    assert out.boundary_recovery_stats == {
        "edges_recovered": 0, "faces_recovered": 0, "edges_failed": 0, "faces_failed": 0}


def test_box_is_filled_with_positive_tetrahedra():
    verts, tris = box_surface([0, 0, 0], [2, 3, 2], 3)
    out = tm.mesh_volume(input=tm.VolumeInput(boundary_vertices=verts, boundary_triangles=tris,
                                              target_edge_length=0.5))
    points = verts + out.interior_vertices
    assert out.interior_vertices
    vols = [signed_volume(points, t) for t in out.tetrahedra]
    assert all(v > 1e-15 for v in vols)
    assert math.isclose(sum(vols), 12.0, rel_tol=1e-9)
    stats = out.boundary_recovery_stats
    assert set(stats) == {"edges_recovered", "faces_recovered", "edges_failed", "faces_failed"}
    assert stats["edges_recovered"] == 0 and stats["edges_failed"] == 0
    again = tm.mesh_volume(tm.VolumeInput(verts, tris, 0.5))
    assert again.tetrahedra == out.tetrahedra


@pytest.mark.parametrize(
    "verts, tris, h, message",
    [
        ([[0, 0, 0]], [[0, 0, 0]], 1.0, "boundary_vertices must have at least 4 vertices, got 1"),
        (TET_VERTS, [], 1.0, "boundary_triangles must not be empty"),
        (TET_VERTS, TET_TRIS, 0, "target_edge_length must be positive, got 0"),
        (TET_VERTS, TET_TRIS, -1.5, "target_edge_length must be positive, got -1.5"),
        (TET_VERTS, TET_TRIS, float("nan"), "target_edge_length must be positive, got NaN"),
        (TET_VERTS, [[0, 1, 2], [0, 1, 3], [0, 1, 7]], 1.0,
         "boundary_triangles[2] contains index 7 but there are only 4 vertices"),
        ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, float("inf"), 1]], TET_TRIS, 1.0,
         "boundary_vertices[3] has a non-finite coordinate"),
    ],
)
def test_invalid_input_raises_value_error(verts, tris, h, message):
    vin = tm.VolumeInput(verts, tris, h)
    with pytest.raises(ValueError) as err:
        tm.mesh_volume(vin)
    assert str(err.value) == "invalid input: " + message


def test_conversions_and_attribute_rules():
    vin = tm.VolumeInput(TET_VERTS, TET_TRIS, 2)
    assert vin.target_edge_length == 2.0 and isinstance(vin.target_edge_length, float)
    first, second = vin.boundary_vertices, vin.boundary_vertices
    assert first == second and first is not second
    assert vin.boundary_triangles == TET_TRIS
    vin.boundary_vertices = [[1, 2, 3]] * 4
    assert vin.boundary_vertices[0] == [1.0, 2.0, 3.0]
    for name in ("boundary_vertices", "boundary_triangles", "target_edge_length"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(vin, name)
    with pytest.raises(ValueError, match=r"expected a sequence of length 3 \(got 2\)"):
        tm.VolumeInput([[0, 0]], TET_TRIS, 1.0)
    with pytest.raises(TypeError):
        tm.VolumeInput("abc", TET_TRIS, 1.0)
    with pytest.raises(TypeError):
        tm.VolumeInput(TET_VERTS, TET_TRIS)
    with pytest.raises(OverflowError):
        tm.VolumeInput(TET_VERTS, [[0, 1, -1]], 1.0)
    with pytest.raises(TypeError, match="argument 'input'"):
        tm.mesh_volume(42)
    out = tm.mesh_volume(tm.VolumeInput(TET_VERTS, TET_TRIS, 10.0))
    with pytest.raises(AttributeError):
        out.tetrahedra = []
    with pytest.raises(TypeError):
        tm.VolumeOutput()
