"""Real-geometry CAD corpus for the face and volume tests and benches.

Builds a dozen solids with Gmsh's OpenCASCADE kernel (a bench-only peer, never
a runtime dependency) and stores what the tests need without the kernel:

  tests/data/cad_faces.json.gz   every face of every model as a UV meshing task:
                                 wires sampled from the kernel's 1-D mesh of each
                                 CAD edge (edges shared by two faces carry the same
                                 3-D points in both), seams walked on both sides,
                                 pole edges at sphere and cone apices, holes, a
                                 per-face fine target and an "adaptive" size field
                                 made of the surface's first fundamental form.
  tests/data/cad_solids.npz      closed, welded, outward-wound surfaces of ten
                                 solids from the kernel's 2-D mesher at two sizes
                                 ("coarse", "fine"), with the exact CAD volume;
                                 with --ours also the surface assembled from our
                                 own fine-mode face meshes ("ours").

Usage (from the repository root):
    /work/benchvenv/bin/python bench/corpus/make_cad_corpus.py            # faces + solids
    PYTHONPATH=<build dir> /work/benchvenv/bin/python bench/corpus/make_cad_corpus.py --ours
"""

import argparse
import gzip
import itertools
import json
import math
import os
import sys

import numpy as np

try:
    import gmsh
except ImportError:  # pragma: no cover - bench-only peer
    gmsh = None

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FACES_PATH = os.path.join(ROOT, "tests", "data", "cad_faces.json.gz")
SOLIDS_PATH = os.path.join(ROOT, "tests", "data", "cad_solids.npz")

# Faces meshed per model at diag / FACE_DIVISIONS; solids at diag / SOLID_DIVISIONS.
FACE_DIVISIONS = 25.0
SOLID_DIVISIONS = {"coarse": 14.0, "fine": 28.0}
# Segments a fine target allows in UV: no wire segment longer than SPLIT_BAND * t.
SPLIT_BAND = 1.4
T_MARGIN = 1.39


# ----------------------------------------------------------------------------- models

def _box_bore(occ):
    box = occ.addBox(0, 0, 0, 40, 30, 20)
    bore = occ.addCylinder(20, 15, -1, 0, 0, 22, 6)
    occ.cut([(3, box)], [(3, bore)])


def _l_bracket(occ):
    pts = [(0, 0), (60, 0), (60, 8), (8, 8), (8, 40), (0, 40)]
    tags = [occ.addPoint(x, 0, z) for x, z in pts]
    lines = [occ.addLine(tags[k], tags[(k + 1) % len(tags)]) for k in range(len(tags))]
    loop = occ.addCurveLoop(lines)
    face = occ.addPlaneSurface([loop])
    out = occ.extrude([(2, face)], 0, 30, 0)
    vol = [e for e in out if e[0] == 3]
    hole = occ.addCylinder(38, 15, -1, 0, 0, 10, 5)
    occ.cut(vol, [(3, hole)])


def _flange(occ):
    disc = occ.addCylinder(0, 0, 0, 0, 0, 8, 30)
    tools = [(3, occ.addCylinder(0, 0, -1, 0, 0, 10, 10))]
    for k in range(6):
        a = 2 * math.pi * k / 6
        tools.append((3, occ.addCylinder(20 * math.cos(a), 20 * math.sin(a), -1, 0, 0, 10, 3)))
    occ.cut([(3, disc)], tools)


def _torus(occ):
    occ.addTorus(0, 0, 0, 20, 6)


def _sphere_cavity(occ):
    outer = occ.addSphere(0, 0, 0, 20)
    inner = occ.addSphere(3, 1, 0, 9)
    occ.cut([(3, outer)], [(3, inner)])


def _box_union(occ):
    a = occ.addBox(0, 0, 0, 30, 20, 10)
    b = occ.addBox(15, 10, 5, 25, 20, 15)
    occ.fuse([(3, a)], [(3, b)])


def _fillet_box(occ):
    box = occ.addBox(0, 0, 0, 40, 30, 20)
    occ.synchronize()
    curves = [abs(c) for _, c in gmsh.model.getBoundary([(3, box)], combined=False, recursive=False)]
    edges = sorted({abs(t) for _, t in gmsh.model.getBoundary([(2, s) for s in curves], combined=False)})
    occ.fillet([box], edges, [4.0])


def _gear(occ, teeth=8, r_root=20.0, r_tip=25.0, thickness=10.0):
    pts = []
    for k in range(teeth):
        a0 = 2 * math.pi * k / teeth
        step = 2 * math.pi / teeth
        for frac, r in ((0.0, r_root), (0.18, r_tip), (0.42, r_tip), (0.60, r_root)):
            a = a0 + frac * step
            pts.append((r * math.cos(a), r * math.sin(a)))
    tags = [occ.addPoint(x, y, 0) for x, y in pts]
    lines = [occ.addLine(tags[k], tags[(k + 1) % len(tags)]) for k in range(len(tags))]
    loop = occ.addCurveLoop(lines)
    face = occ.addPlaneSurface([loop])
    out = occ.extrude([(2, face)], 0, 0, thickness)
    vol = [e for e in out if e[0] == 3]
    bore = occ.addCylinder(0, 0, -1, 0, 0, thickness + 2, 7)
    occ.cut(vol, [(3, bore)])


def _plate(occ):
    plate = occ.addBox(0, 0, 0, 100, 60, 5)
    holes = [(3, occ.addCylinder(14 + 18 * i, 12 + 18 * j, -1, 0, 0, 7, 4))
             for i in range(5) for j in range(3)]
    occ.cut([(3, plate)], holes)


def _cone(occ):
    occ.addCone(0, 0, 0, 0, 0, 30, 15, 0)


def _cylinder(occ):
    occ.addCylinder(0, 0, 0, 0, 0, 30, 10)


def _bspline_patch(occ):
    n = 5
    tags = []
    for j in range(n):
        for i in range(n):
            z = 6.0 * math.sin(0.9 * i) * math.cos(0.7 * j) + 0.8 * i * j / n
            tags.append(occ.addPoint(10.0 * i, 8.0 * j + 1.5 * i, z))
    occ.addBSplineSurface(tags, n, degreeU=3, degreeV=3)


# name -> (builder, is a closed solid kept for the volume corpus)
MODELS = {
    "box_bore": (_box_bore, True),
    "l_bracket": (_l_bracket, True),
    "flange": (_flange, True),
    "torus": (_torus, True),
    "sphere_cavity": (_sphere_cavity, True),
    "box_union": (_box_union, True),
    "fillet_box": (_fillet_box, True),
    "gear": (_gear, True),
    "plate_holes": (_plate, True),
    "cone": (_cone, True),
    "cylinder": (_cylinder, False),
    "bspline_patch": (_bspline_patch, False),
}


def require_gmsh():
    if gmsh is None:
        sys.exit("this script needs Gmsh with its OpenCASCADE kernel: pip install gmsh")


def build_model(name):
    """Fresh Gmsh model holding the named CAD model; returns its bounding-box diagonal."""
    require_gmsh()
    if not gmsh.isInitialized():
        gmsh.initialize(readConfigFiles=False)
        gmsh.option.setNumber("General.Terminal", 0)
    gmsh.clear()
    gmsh.model.add(name)
    MODELS[name][0](gmsh.model.occ)
    gmsh.model.occ.synchronize()
    box = gmsh.model.getBoundingBox(-1, -1)
    return math.dist(box[:3], box[3:])


def set_mesh_size(h):
    gmsh.option.setNumber("Mesh.MeshSizeMin", 0.0)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
    gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 1)
    # small holes and fillets keep enough segments to look round; curvature
    # sizing stays off (it grades a cone's seam down to 1e-7 at the apex)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
    gmsh.option.setNumber("Mesh.MinimumCirclePoints", 12)


# ----------------------------------------------------------------------------- faces

SURFACE_KIND = {
    "plane": "plane", "cylinder": "cylinder", "sphere": "sphere", "torus": "torus",
    "cone": "cone", "bspline surface": "bspline", "bezier surface": "bspline",
}


def surface_kind(face):
    kind = gmsh.model.getType(2, face).lower()
    return SURFACE_KIND.get(kind, kind.replace(" ", "_"))


def curve_params(curve):
    """Parameters of the 1-D mesh nodes of a curve, end points included, ascending."""
    lo, hi = gmsh.model.getParametrizationBounds(1, curve)
    _, _, par = gmsh.model.mesh.getNodes(1, curve, includeBoundary=False, returnParametricCoord=True)
    lo, hi = float(lo[0]), float(hi[0])
    eps = 1e-6 * (hi - lo)
    out = [lo]
    for p in sorted(float(p) for p in par):
        if p - out[-1] > eps and hi - p > eps:
            out.append(p)
    return out + [hi]


def signed_area(poly):
    p = np.asarray(poly, dtype=float)
    if len(p) < 3:
        return 0.0
    x, y = p[:, 0], p[:, 1]
    return 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def wire_points(edges):
    """Closed loop of a wire's points (the shared end point of consecutive edges once)."""
    pts = []
    for e in edges:
        pts.extend(e if not pts else e[1:])
    return pts[:-1] if len(pts) > 1 and pts[0] == pts[-1] else pts


def face_wires(face):
    """The face's wires in UV: lists of (curve tag, polyline) in traversal order."""
    loops, curves = gmsh.model.occ.getCurveLoops(face)
    signed = [c for _, c in gmsh.model.getBoundary([(2, face)], oriented=True, combined=False)]
    # the boundary lists the wires one after the other in traversal order; the
    # curve loops tell where one ends (their own curve order is not the walk's)
    wires, pos = [], 0
    for loop in curves:
        part = signed[pos:pos + len(loop)]
        if sorted(abs(c) for c in part) != sorted(int(c) for c in loop):
            raise RuntimeError(f"face {face}: boundary and curve loops disagree")
        wires.append(part)
        pos += len(loop)
    if pos != len(signed):
        raise RuntimeError(f"face {face}: boundary and curve loops disagree")
    count = {}
    for c in signed:
        count[abs(c)] = count.get(abs(c), 0) + 1
    out = []
    for wire in wires:
        out.append(_walk_wire(face, wire, count))
    return out


def _walk_wire(face, wire, count):
    # candidate polylines of every edge occurrence: a seam (an edge met twice in
    # the face) has one per side of the period
    cands = []
    for c in wire:
        tag = abs(c)
        ts = curve_params(tag)
        degenerate = len(ts) == 2 and gmsh.model.getType(1, tag) == "Unknown"
        sides = (0, 1) if count[tag] == 2 else (0,)
        polys = []
        for which in sides:
            uv = np.asarray(gmsh.model.reparametrizeOnSurface(1, tag, ts, face, which)).reshape(-1, 2)
            uv = uv.tolist()
            if c < 0:
                uv.reverse()
            polys.append(uv)
        cands.append((tag, degenerate, polys))
    # a seam's two occurrences take opposite sides; choose the pairing with the
    # smallest total gap between consecutive edges
    seams = sorted({t for t, _, p in cands if len(p) == 2})
    best = None
    for choice in itertools.product((0, 1), repeat=len(seams)):
        seen, picked = {}, []
        for tag, _, polys in cands:
            if len(polys) == 1:
                picked.append(polys[0])
                continue
            k = choice[seams.index(tag)]
            side = k if tag not in seen else 1 - k
            seen[tag] = True
            picked.append(polys[side])
        gap = sum(math.dist(picked[i][-1], picked[(i + 1) % len(picked)][0]) for i in range(len(picked)))
        if best is None or gap < best[0]:
            best = (gap, picked)
    picked = best[1]
    return [(cands[i][0], cands[i][1], picked[i]) for i in range(len(picked))]


def finish_wire(wire, scale):
    """Snap shared end points, sample pole edges; returns (tags, polylines)."""
    tol = 1e-7 * scale
    n = len(wire)
    polys = [list(map(list, p)) for _, _, p in wire]
    for i in range(n):
        a, b = polys[i][-1], polys[(i + 1) % n][0]
        if math.dist(a, b) > tol:
            raise RuntimeError(f"wire gap {math.dist(a, b)} between edges {wire[i][0]} and {wire[(i + 1) % n][0]}")
        polys[(i + 1) % n][0] = list(a)
    # pole edges (degenerate in 3-D) get the wire's typical UV spacing
    seg = [math.dist(p[k], p[k + 1]) for (_, deg, _), p in zip(wire, polys) if not deg for k in range(len(p) - 1)]
    typical = float(np.median(seg)) if seg else scale / 10
    for i, (_, deg, _) in enumerate(wire):
        if deg:
            a, b = polys[i][0], polys[i][-1]
            m = max(1, int(math.ceil(math.dist(a, b) / typical - 1e-9)))
            inner = [[a[0] + (b[0] - a[0]) * k / m, a[1] + (b[1] - a[1]) * k / m] for k in range(1, m)]
            polys[i] = [a] + inner + [b]
    return [w[0] for w in wire], polys


def metric_grid(face, box, nu, nv):
    us = np.linspace(box[0], box[1], nu)
    vs = np.linspace(box[2], box[3], nv)
    uv = np.array([[u, v] for v in vs for u in us]).ravel()
    d = np.asarray(gmsh.model.getDerivative(2, face, uv)).reshape(-1, 6)
    su, sv = d[:, :3], d[:, 3:]
    return ((su * su).sum(1), (su * sv).sum(1), (sv * sv).sum(1))


def face_record(model, face, h):
    kind = surface_kind(face)
    raw = face_wires(face)
    allpts = np.array([q for w in raw for _, _, p in w for q in p])
    span = float(max(np.ptp(allpts[:, 0]), np.ptp(allpts[:, 1]), 1e-300))
    wires = [finish_wire(w, span) for w in raw]
    areas = [signed_area(wire_points(polys)) for _, polys in wires]
    outer = int(np.argmax(np.abs(areas)))
    order = [outer] + [k for k in range(len(wires)) if k != outer]
    flip = areas[outer] < 0  # the face's natural UV orientation runs clockwise
    out_wires, out_ids = [], []
    for k in order:
        tags, polys = wires[k]
        if flip:
            tags = tags[::-1]
            polys = [p[::-1] for p in polys[::-1]]
        out_wires.append(polys)
        out_ids.append([int(t) for t in tags])
    area = signed_area(wire_points(out_wires[0])) + sum(signed_area(wire_points(w)) for w in out_wires[1:])
    for w in out_wires[1:]:
        if signed_area(wire_points(w)) >= 0:
            raise RuntimeError(f"{model} face {face}: hole wire not clockwise after orientation")
    seg = [math.dist(p[k], p[k + 1]) for w in out_wires for p in w for k in range(len(p) - 1)]
    t = max(seg) / T_MARGIN
    pts = np.array([q for w in out_wires for p in w for q in p])
    box = [float(pts[:, 0].min()), float(pts[:, 0].max()), float(pts[:, 1].min()), float(pts[:, 1].max())]
    n = 2 if kind == "plane" else 11
    e, f, g = metric_grid(face, box, n, n)
    size_field = {
        "nu": n, "nv": n, "u_min": box[0], "u_max": box[1], "v_min": box[2], "v_max": box[3],
        "target_h": [float(h)] * (n * n),
        "metric_e": [float(x) for x in e], "metric_f": [float(x) for x in f], "metric_g": [float(x) for x in g],
    }
    return {
        "model": model, "face": int(face), "surface": kind, "wires": out_wires, "edge_ids": out_ids,
        "uv_flipped": bool(flip), "t": float(t), "h": float(h), "size_field": size_field,
        "area_uv": float(area), "has_holes": len(out_wires) > 1,
    }


def make_faces():
    records = []
    for name in MODELS:
        diag = build_model(name)
        h = diag / FACE_DIVISIONS
        set_mesh_size(h)
        gmsh.model.mesh.generate(1)
        for _, face in gmsh.model.getEntities(2):
            records.append(face_record(name, face, h))
        print(f"{name}: {len(gmsh.model.getEntities(2))} faces, h {h:.4g}", flush=True)
    return records


def write_faces(records):
    os.makedirs(os.path.dirname(FACES_PATH), exist_ok=True)
    text = json.dumps({"faces": records}, separators=(",", ":"))
    with gzip.GzipFile(FACES_PATH, "wb", compresslevel=9, mtime=0) as fh:
        fh.write(text.encode())
    print(f"{len(records)} faces -> {FACES_PATH} ({os.path.getsize(FACES_PATH) / 1e6:.2f} MB)")


# ----------------------------------------------------------------------------- solids

def weld(points, tris, tol):
    """Merge points closer than tol (grid hashing); drop triangles that collapse."""
    key = np.floor(points / tol).astype(np.int64)
    index = {}
    remap = np.empty(len(points), dtype=np.int64)
    out = []
    for i, k in enumerate(map(tuple, key)):
        found = None
        for dx in (0, -1, 1):
            for dy in (0, -1, 1):
                for dz in (0, -1, 1):
                    for j in index.get((k[0] + dx, k[1] + dy, k[2] + dz), ()):
                        if np.max(np.abs(out[j] - points[i])) < tol:
                            found = j
                            break
                    if found is not None:
                        break
                if found is not None:
                    break
            if found is not None:
                break
        if found is None:
            found = len(out)
            out.append(points[i])
            index.setdefault(k, []).append(found)
        remap[i] = found
    t = remap[np.asarray(tris, dtype=np.int64)]
    keep = (t[:, 0] != t[:, 1]) & (t[:, 1] != t[:, 2]) & (t[:, 0] != t[:, 2])
    return np.array(out, dtype=np.float64), t[keep]


def edge_uses(tris):
    """Undirected edge -> number of triangles using it."""
    e = np.sort(np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]]), axis=1)
    uniq, counts = np.unique(e, axis=0, return_counts=True)
    return uniq, counts


def orient_components(tris):
    """Consistent winding per connected component (BFS over shared edges);
    returns the re-wound triangles and a component id per triangle, or raises
    when a component is not orientable."""
    tris = tris.copy()
    edges = {}
    for t, (a, b, c) in enumerate(tris):
        for x, y in ((a, b), (b, c), (c, a)):
            edges.setdefault((min(x, y), max(x, y)), []).append(t)
    comp = -np.ones(len(tris), dtype=np.int64)
    ncomp = 0
    for seed in range(len(tris)):
        if comp[seed] >= 0:
            continue
        comp[seed] = ncomp
        stack = [seed]
        while stack:
            t = stack.pop()
            a, b, c = tris[t]
            for x, y in ((a, b), (b, c), (c, a)):
                for o in edges[(min(x, y), max(x, y))]:
                    if o == t:
                        continue
                    oa, ob, oc = tris[o]
                    same = (x, y) in ((oa, ob), (ob, oc), (oc, oa))
                    if comp[o] < 0:
                        comp[o] = ncomp
                        if same:
                            tris[o] = tris[o][::-1]
                        stack.append(o)
                    elif same:
                        raise RuntimeError("surface is not orientable")
        ncomp += 1
    return tris, comp, ncomp


def signed_volume(points, tris):
    c = points.mean(axis=0)
    a, b, d = points[tris[:, 0]] - c, points[tris[:, 1]] - c, points[tris[:, 2]] - c
    return float(np.einsum("ij,ij->i", a, np.cross(b, d)).sum() / 6.0)


def winding_number(points, tris, q):
    a, b, c = points[tris[:, 0]] - q, points[tris[:, 1]] - q, points[tris[:, 2]] - q
    la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
    num = np.einsum("ij,ij->i", a, np.cross(b, c))
    den = la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", b, c) * la \
        + np.einsum("ij,ij->i", c, a) * lb
    return float(np.arctan2(num, den).sum() / (2 * math.pi))


def orient_outward(points, tris):
    """Wind every shell so that its normals point out of the solid: a shell
    inside an odd number of others bounds a cavity and is wound inward."""
    tris, comp, ncomp = orient_components(tris)
    shells = [np.nonzero(comp == k)[0] for k in range(ncomp)]
    for k, idx in enumerate(shells):
        sub = tris[idx]
        depth = 0
        q = points[sub[0]].mean(axis=0)
        for j, other in enumerate(shells):
            if j != k and abs(winding_number(points, tris[other], q)) > 0.5:
                depth += 1
        want_positive = depth % 2 == 0
        if (signed_volume(points, sub) > 0) != want_positive:
            tris[idx] = sub[:, ::-1]
    return tris


def check_closed_surface(points, tris, name):
    _, counts = edge_uses(tris)
    if not np.all(counts == 2):
        raise RuntimeError(f"{name}: {int(np.sum(counts != 2))} edges not shared by exactly two triangles")
    directed = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]])
    if len(np.unique(directed, axis=0)) != len(directed):
        raise RuntimeError(f"{name}: inconsistent winding")
    used = np.zeros(len(points), dtype=bool)
    used[tris.ravel()] = True
    if not used.all():
        raise RuntimeError(f"{name}: unused vertices")
    if len(np.unique(points, axis=0)) != len(points):
        raise RuntimeError(f"{name}: duplicate points")


def cad_volume():
    return float(sum(gmsh.model.occ.getMass(3, v) for _, v in gmsh.model.getEntities(3)))


def gmsh_surface(h, diag):
    gmsh.model.mesh.clear()
    set_mesh_size(h)
    gmsh.model.mesh.generate(2)
    tags, xyz, _ = gmsh.model.mesh.getNodes()
    pos = {int(t): k for k, t in enumerate(tags)}
    points = np.asarray(xyz, dtype=np.float64).reshape(-1, 3)
    tris = []
    for _, s in gmsh.model.getEntities(2):
        types, _, nodes = gmsh.model.mesh.getElements(2, s)
        for ty, nd in zip(types, nodes):
            if ty != 2:
                raise RuntimeError(f"unexpected element type {ty}")
            tris.extend(pos[int(n)] for n in nd)
    tris = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    return weld(points, tris, 1e-9 * diag)


def solid_entry(name, size, points, tris, cad_vol):
    tris = orient_outward(points, tris)
    check_closed_surface(points, tris, f"{name}/{size}")
    vol = signed_volume(points, tris)
    if not vol > 0:
        raise RuntimeError(f"{name}/{size}: enclosed volume {vol} not positive")
    return {
        f"{name}/{size}/vertices": points.astype(np.float64),
        f"{name}/{size}/triangles": tris.astype(np.int32),
        f"{name}/{size}/cad_volume": np.float64(cad_vol),
        f"{name}/{size}/surface_volume": np.float64(vol),
    }


def solid_names():
    return [n for n, (_, solid) in MODELS.items() if solid]


def make_solids(keep=None):
    data = dict(keep or {})
    for name in solid_names():
        diag = build_model(name)
        vol = cad_volume()
        for size, div in SOLID_DIVISIONS.items():
            points, tris = gmsh_surface(diag / div, diag)
            data.update(solid_entry(name, size, points, tris, vol))
            print(f"{name}/{size}: {len(tris)} triangles, volume {signed_volume(points, orient_outward(points, tris)):.6g}"
                  f" (CAD {vol:.6g})", flush=True)
    return data


def read_solids():
    if not os.path.exists(SOLIDS_PATH):
        return {}
    with np.load(SOLIDS_PATH) as z:
        return {k: z[k] for k in z.files}


def write_solids(data):
    os.makedirs(os.path.dirname(SOLIDS_PATH), exist_ok=True)
    np.savez_compressed(SOLIDS_PATH, **data)
    print(f"solids -> {SOLIDS_PATH} ({os.path.getsize(SOLIDS_PATH) / 1e6:.2f} MB)")


# ----------------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--faces", action="store_true", help="only the face corpus")
    ap.add_argument("--solids", action="store_true", help="only the kernel-meshed solids")
    ap.add_argument("--ours", action="store_true",
                    help="add the surfaces welded from our own fine-mode face meshes (needs the module)")
    args = ap.parse_args()
    require_gmsh()
    everything = not (args.faces or args.solids or args.ours)
    if args.faces or everything:
        write_faces(make_faces())
    if args.solids or everything:
        old = {k: v for k, v in read_solids().items() if k.split("/")[1] == "ours"}
        write_solids(make_solids(old))
    if args.ours:
        sys.path.insert(0, os.path.join(ROOT, "examples"))
        import cad_pipeline  # noqa: E402  (needs the module and the kernel)
        data = {k: v for k, v in read_solids().items() if k.split("/")[1] != "ours"}
        data.update(cad_pipeline.ours_surfaces())
        write_solids(data)
    gmsh.finalize()


if __name__ == "__main__":
    main()
