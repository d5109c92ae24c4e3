"""The stored CAD corpus is what the face and volume tests assume it is."""

import math

import numpy as np
import pytest

import cad_corpus as cc
import tessara_mesher as tm

FACES = cc.load_faces()
SOLIDS = list(cc.load_solids(sizes=("coarse", "fine", "ours")))


def test_face_corpus_covers_the_surface_kinds():
    kinds = {r["surface"] for r in FACES}
    assert {"plane", "cylinder", "sphere", "torus", "cone", "bspline"} <= kinds
    assert len(FACES) >= 60
    assert any(r["has_holes"] for r in FACES)
    assert len({cc.face_name(r) for r in FACES}) == len(FACES)


@pytest.mark.parametrize("record", FACES, ids=cc.face_name)
def test_face_record_is_well_formed(record):
    wires = record["wires"]
    assert record["has_holes"] == (len(wires) > 1)
    assert [len(w) for w in wires] == [len(ids) for ids in record["edge_ids"]]
    for wire in wires:
        # each edge starts exactly where the previous one ended, the wire closes
        for k, edge in enumerate(wire):
            assert len(edge) >= 2
            assert edge[0] == wire[k - 1][-1]
    loops = cc.wire_loops(record)
    areas = [cc.signed_areas(loop, [[0, k, k + 1] for k in range(1, len(loop) - 1)]).sum() for loop in loops]
    assert areas[0] > 0 and all(a < 0 for a in areas[1:])
    assert sum(areas) == pytest.approx(record["area_uv"], rel=1e-12)
    # no two wire points coincide (the mesher's numbering would break)
    pts = cc.wire_points(record)
    assert len(np.unique(pts, axis=0)) == len(pts)
    seg = [math.dist(p[k], p[k + 1]) for w in wires for p in w for k in range(len(p) - 1)]
    assert 0 < max(seg) <= cc.SPLIT_BAND * record["t"]
    sf = record["size_field"]
    n = sf["nu"] * sf["nv"]
    assert all(len(sf[k]) == n for k in ("target_h", "metric_e", "metric_f", "metric_g"))
    assert sf["u_min"] <= pts[:, 0].min() and pts[:, 0].max() <= sf["u_max"]
    assert sf["v_min"] <= pts[:, 1].min() and pts[:, 1].max() <= sf["v_max"]
    e, f, g = (np.asarray(sf[k]) for k in ("metric_e", "metric_f", "metric_g"))
    scale = max(e.max(), g.max())
    assert e.min() >= 0 and g.min() >= 0 and (e * g - f * f).min() >= -1e-9 * scale * scale
    assert all(h == record["h"] > 0 for h in sf["target_h"])


@pytest.mark.parametrize("record", FACES, ids=cc.face_name)
def test_every_face_meshes_coarse_over_its_area(record):
    out = tm.mesh_face(cc.face_input(record, "coarse"))
    pts = cc.output_points(record, out)
    assert cc.uv_area(pts, out.triangles) == pytest.approx(record["area_uv"], rel=1e-9)


def test_measures_on_a_known_triangle():
    pts = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
    tris = [[0, 1, 2]]
    assert cc.uv_area(pts, tris) == 0.5
    assert cc.min_angle_uv(pts, tris) == pytest.approx(45.0)
    # a metric that stretches v by 3 turns the right isosceles triangle into a 1:3 one
    sf = {"nu": 2, "nv": 2, "u_min": 0.0, "u_max": 1.0, "v_min": 0.0, "v_max": 1.0,
          "target_h": [1.0] * 4, "metric_e": [1.0] * 4, "metric_f": [0.0] * 4, "metric_g": [9.0] * 4}
    assert cc.min_angle_metric(pts, tris, sf) == pytest.approx(math.degrees(math.atan(1 / 3)))
    grid = dict(sf, target_h=[1.0, 2.0, 3.0, 4.0])
    got = [float(cc.interp(grid, "target_h", u, v)) for u, v in ((0.5, 0.5), (0.5, -3.0), (2.0, 0.5))]
    assert got == [2.5, 1.5, 3.0]
    # an L-shaped wire with a square hole: five convex corners, one reflex, holes seen from the face
    record = {"wires": [[[[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2], [0, 0]]],
                        [[[0.2, 0.2], [0.2, 0.6], [0.6, 0.6], [0.6, 0.2], [0.2, 0.2]]]]}
    assert cc.wire_corner_angles(record).tolist() == [90, 90, 90, 270, 90, 90] + [270] * 4


def test_solid_corpus_has_both_sizes_of_every_solid():
    names = cc.solid_names()
    assert len(names) >= 8
    have = {(n, s) for n, s, *_ in SOLIDS}
    assert all((n, s) in have for n in names for s in ("coarse", "fine"))


@pytest.mark.parametrize("solid", SOLIDS, ids=lambda s: f"{s[0]}-{s[1]}")
def test_solid_surface_is_closed_and_outward(solid):
    name, size, v, t, cad_volume, surface_volume = solid
    assert v.dtype == np.float64 and t.dtype == np.int32 and len(t) < 20000
    assert len(np.unique(v, axis=0)) == len(v)
    assert np.array_equal(np.unique(t), np.arange(len(v)))
    _, counts = cc.edge_valence(t)
    assert np.all(counts == 2)
    directed = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    assert len(np.unique(directed, axis=0)) == len(directed)
    assert cc.enclosed_volume(v, t) == pytest.approx(surface_volume, rel=1e-12)
    assert surface_volume == pytest.approx(cad_volume, rel=0.12)
