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


# ---------------------------------------------------------------------------
# Closed surfaces that show the faults of real solids.


def bored_box(n=16, half=2.0, r=1.0, height=2.0, reverse_bore=False):
    """A square prism with a round (n-gon, radius within 3 % of r) bore along
    z: the annulus of each cap is strips between the outer square and the
    bore at the same angles."""
    outer, inner = [], []
    for i in range(n):
        a = 2 * math.pi * i / n
        c, s = math.cos(a), math.sin(a)
        k = half / max(abs(c), abs(s))
        # Rounded so that the outer walls are exactly planar.
        outer.append((round(k * c, 12), round(k * s, 12)))
        inner.append((r * c, r * s))
    verts = []
    for z in (0.0, height):
        f = [1 + 0.03 * math.sin(12.9898 * (i + 16 * z) + 4.1414) for i in range(n)]
        verts += [[x, y, z] for x, y in outer] + [[x * f[i], y * f[i], z] for i, (x, y) in enumerate(inner)]
    o0, i0, o1, i1 = 0, n, 2 * n, 3 * n
    tris, bore = [], []
    for i in range(n):
        j = (i + 1) % n
        tris += [[o0 + i, i0 + j, o0 + j], [o0 + i, i0 + i, i0 + j]]  # bottom, facing -z
        tris += [[o1 + i, o1 + j, i1 + j], [o1 + i, i1 + j, i1 + i]]  # top, facing +z
        tris += [[o0 + i, o0 + j, o1 + j], [o0 + i, o1 + j, o1 + i]]  # outer wall
        bore += [[i0 + i, i1 + j, i0 + j], [i0 + i, i1 + i, i1 + j]]  # bore wall, facing the axis
    if reverse_bore:
        bore = [[a, c, b] for a, b, c in bore]
    return verts, tris + bore


def enclosed(verts, tris):
    # About the first vertex, so that far-moved coordinates do not cancel.
    return sum(signed_volume([verts[0]] + verts, [0, a + 1, b + 1, c + 1]) for a, b, c in tris)


def face_counts(tets):
    counts = {}
    for t in tets:
        for f in ((t[1], t[2], t[3]), (t[0], t[2], t[3]), (t[0], t[1], t[3]), (t[0], t[1], t[2])):
            k = tuple(sorted(f))
            counts[k] = counts.get(k, 0) + 1
    return counts


def check_mesh(verts, tris, out, volume):
    """Positive, conforming, exactly the enclosed volume; returns the points."""
    points = verts + out.interior_vertices
    vols = [signed_volume(points, t) for t in out.tetrahedra]
    assert min(vols) > 0
    assert math.isclose(sum(vols), volume, rel_tol=1e-9)
    assert max(face_counts(out.tetrahedra).values()) <= 2
    return points


def test_result_does_not_depend_on_windings():
    verts, tris = bored_box()
    volume = enclosed(verts, tris)
    ref = tm.mesh_volume(tm.VolumeInput(verts, tris, 0.45))
    _, mixed_tris = bored_box(reverse_bore=True)
    inward = [[a, c, b] for a, b, c in tris]
    for t in (mixed_tris, inward):
        out = tm.mesh_volume(tm.VolumeInput(verts, t, 0.45))
        check_mesh(verts, t, out, volume)
        assert out.boundary_recovery_stats == ref.boundary_recovery_stats
        assert out.tetrahedra == ref.tetrahedra and out.interior_vertices == ref.interior_vertices


def test_same_mesh_for_scaled_and_moved_models():
    verts, tris = bored_box()
    h = 0.45
    ref = tm.mesh_volume(tm.VolumeInput(verts, tris, h))
    assert ref.boundary_recovery_stats["faces_failed"] == 0
    for scale, shift in ((1e-3, 0.0), (1e3, 0.0), (1.0, 1e5)):
        moved = [[x * scale + shift for x in p] for p in verts]
        out = tm.mesh_volume(tm.VolumeInput(moved, tris, h * scale))
        check_mesh(moved, tris, out, enclosed(moved, tris))
        assert out.boundary_recovery_stats["faces_failed"] == 0
        # Rounding of the moved coordinates breaks the exact cosphericity of
        # the flat caps' points differently, so the numbering and the count
        # may differ a little; the lattice and the outcome do not.
        assert abs(len(out.tetrahedra) - len(ref.tetrahedra)) <= 0.1 * len(ref.tetrahedra)


def test_vertices_no_triangle_uses_are_left_out():
    verts, tris = box_surface([0, 0, 0], [2, 2, 2], 2)
    n = len(verts)
    # Welded face outputs hand on interior points of faces: on the surface
    # (a face centre) and, worse, just inside it.
    extra = [[1.0, 1.0, 0.0], [1.0, 1e-9, 1.0], [0.5, 0.5, 0.5]]
    out = tm.mesh_volume(tm.VolumeInput(verts + extra, tris, 0.5))
    used = {v for t in out.tetrahedra for v in t}
    assert not used & {n, n + 1, n + 2}
    check_mesh(verts + extra, tris, out, 8.0)
    assert out.boundary_recovery_stats["faces_failed"] == 0


def test_faces_failed_counts_every_triangle_the_output_lacks():
    # Two boxes sharing a face whose vertices are not welded: the second copy
    # of each shared vertex is never inserted, so its triangles stay missing.
    # h is large enough that improvement splits no boundary edge, so covered
    # means "a face of exactly one tetrahedron".
    va, ta = box_surface([0, 0, 0], [2, 2, 2], 2)
    vb, tb = box_surface([2, 0, 0], [4, 2, 2], 2)
    verts = va + vb
    tris = ta + [[a + len(va), b + len(va), c + len(va)] for a, b, c in tb]
    out = tm.mesh_volume(tm.VolumeInput(verts, tris, 1.2))
    counts = face_counts(out.tetrahedra)
    lacking = sum(counts.get(tuple(sorted(t)), 0) != 1 for t in tris)
    assert lacking > 0
    assert out.boundary_recovery_stats["faces_failed"] == lacking


@pytest.mark.parametrize("h, estimate", [(1e-9, "8485281374238569004259082240"), (0.0055, "51000940")])
def test_sizes_implying_too_many_tetrahedra_are_refused(h, estimate):
    verts, tris = box_surface([0, 0, 0], [1, 1, 1], 1)
    with pytest.raises(ValueError) as err:
        tm.mesh_volume(tm.VolumeInput(verts, tris, h))
    assert str(err.value) == (f"invalid input: target_edge_length {h:.10g} implies about {estimate} tetrahedra, "
                              "more than the limit of 50000000").replace("1e-09", "0.000000001")
