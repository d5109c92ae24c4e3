"""Reader and measures for the real-geometry CAD corpus under tests/data.

The data is made by bench/corpus/make_cad_corpus.py with an OpenCASCADE kernel;
reading it needs only numpy and the module.

Face records (`load_faces`): "model", "face", "surface", "wires" (outer wire
first, then the holes; each wire a list of edges, each edge a UV polyline in
traversal order whose first point is the previous edge's last point), "edge_ids"
(the CAD curve of every edge; a seam appears twice), "t" (a fine target such
that no wire segment is longer than 1.4 t in UV), "h" (the 3-D target length),
"size_field" (the "adaptive" dictionary: the surface's first fundamental form
on a grid over the UV box), "area_uv" (the area the wires enclose), "has_holes".

Solids (`load_solids`): closed, welded, outward-wound triangle surfaces with the
exact CAD volume and the volume the triangles enclose.
"""

import gzip
import json
import math
import os
from functools import lru_cache

import numpy as np

import tessara_mesher as tm

DATA_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
FACES_PATH = os.path.join(DATA_DIR, "cad_faces.json.gz")
SOLIDS_PATH = os.path.join(DATA_DIR, "cad_solids.npz")

MODES = ("coarse", "fine", "adaptive")
SPLIT_BAND = 1.4  # longest wire segment of a record, in units of its "t"


@lru_cache(maxsize=None)
def _faces():
    with gzip.open(FACES_PATH, "rt") as fh:
        return tuple(json.load(fh)["faces"])


def load_faces():
    """All face records, in corpus order (records are shared: do not modify)."""
    return list(_faces())


def face_name(record):
    return f"{record['model']}-{record['face']}"


def mode_value(record, mode, t=None):
    """The FaceInput mode for "coarse", "fine" (the record's t unless given) or "adaptive"."""
    if mode == "coarse":
        return "coarse"
    if mode == "fine":
        return ("fine", float(record["t"] if t is None else t))
    if mode == "adaptive":
        return ("adaptive", dict(record["size_field"]))
    raise ValueError(f"unknown mode {mode!r}")


def face_input(record, mode, face_id=None, t=None):
    """A tessara_mesher.FaceInput for the record in the given mode."""
    wires = []
    for w, wire in enumerate(record["wires"]):
        ids = record["edge_ids"][w]
        wires.append([tm.EdgeInput(int(ids[k]), edge) for k, edge in enumerate(wire)])
    fid = record["face"] if face_id is None else face_id
    return tm.FaceInput(fid, wires[0], holes=wires[1:], is_planar=record["surface"] == "plane",
                        mode=mode_value(record, mode, t))


def wire_loops(record):
    """Each wire's points as the mesher numbers them (the wire-collection rule)."""
    return [np.asarray(tm.collect_wire_uv(wire, [False] * len(wire)), dtype=np.float64).reshape(-1, 2)
            for wire in record["wires"]]


def wire_points(record):
    """Wire points 0 .. nb-1 of a face result: outer wire, then each hole."""
    return np.concatenate(wire_loops(record))


def wire_segments(record):
    """The wire segments as (i, j) pairs in the result's numbering, in wire direction."""
    segs, base = [], 0
    for loop in wire_loops(record):
        n = len(loop)
        segs.extend((base + k, base + (k + 1) % n) for k in range(n))
        base += n
    return np.asarray(segs, dtype=np.int64).reshape(-1, 2)


def output_points(record, out):
    """All vertices of a FaceOutput: the record's wire points, then the interior ones."""
    wp = wire_points(record)
    if len(wp) != out.num_boundary_vertices:
        raise AssertionError(f"{face_name(record)}: {len(wp)} wire points, output says {out.num_boundary_vertices}")
    inner = np.asarray(out.interior_uv_vertices, dtype=np.float64).reshape(-1, 2)
    return np.concatenate([wp, inner])


def boundary_edges(tris):
    """Directed edges of the triangles that no other triangle shares (i, j)."""
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    e = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    key = np.sort(e, axis=1)
    _, inv, counts = np.unique(key, axis=0, return_inverse=True, return_counts=True)
    return e[counts[inv.ravel()] == 1]


def wire_kept(record, out):
    """(wire segments that are not a boundary edge of the result, result boundary
    edges that are not wire segments, wire points no triangle uses); all three 0
    when the caller's wire is exactly the mesh boundary."""
    segs = {tuple(sorted(s)) for s in wire_segments(record).tolist()}
    bnd = {tuple(sorted(e)) for e in boundary_edges(out.triangles).tolist()}
    used = np.zeros(out.num_boundary_vertices, dtype=bool)
    t = np.asarray(out.triangles, dtype=np.int64).reshape(-1, 3)
    used[t[t < out.num_boundary_vertices]] = True
    return len(segs - bnd), len(bnd - segs), int((~used).sum())


def unused_interior(out):
    """Interior vertices listed by a FaceOutput that no triangle uses."""
    nb = out.num_boundary_vertices
    n = len(out.interior_uv_vertices)
    used = np.zeros(nb + n, dtype=bool)
    used[np.asarray(out.triangles, dtype=np.int64).ravel()] = True
    return int((~used[nb:]).sum())


def signed_areas(points, tris):
    p = np.asarray(points, dtype=np.float64)
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    a, b, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
    return 0.5 * ((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0]))


def uv_area(points, tris):
    """Total signed UV area of the triangles (counter-clockwise positive)."""
    return float(signed_areas(points, tris).sum())


def interp(size_field, key, u, v):
    """Bilinear value of a size-field grid at (u, v), clamped to the box, as the module reads it."""
    nu, nv = int(size_field["nu"]), int(size_field["nv"])
    vals = np.asarray(size_field[key], dtype=np.float64)
    u = np.asarray(u, dtype=np.float64)
    v = np.asarray(v, dtype=np.float64)
    du = size_field["u_max"] - size_field["u_min"]
    dv = size_field["v_max"] - size_field["v_min"]
    with np.errstate(invalid="ignore", divide="ignore"):
        fu = np.clip((u - size_field["u_min"]) / du * (nu - 1), 0, nu - 1)
        fv = np.clip((v - size_field["v_min"]) / dv * (nv - 1), 0, nv - 1)
    fu = np.nan_to_num(fu, nan=0.0)
    fv = np.nan_to_num(fv, nan=0.0)
    i = np.floor(fu).astype(np.int64)
    j = np.floor(fv).astype(np.int64)
    i1 = np.minimum(i + 1, nu - 1)
    j1 = np.minimum(j + 1, nv - 1)
    tu, tv = fu - i, fv - j
    c00, c10 = vals[j * nu + i], vals[j * nu + i1]
    c01, c11 = vals[j1 * nu + i], vals[j1 * nu + i1]
    return ((1 - tu) * (1 - tv) * c00 + tu * (1 - tv) * c10) + (1 - tu) * tv * c01 + tu * tv * c11


def _angles(a, b, c, dot):
    """Smallest corner angle (degrees) per triangle under the inner product `dot`."""
    out = []
    for p, q, r in ((a, b, c), (b, c, a), (c, a, b)):
        x, y = q - p, r - p
        xx, yy, xy = dot(x, x), dot(y, y), dot(x, y)
        den = np.sqrt(np.maximum(xx, 0) * np.maximum(yy, 0))
        with np.errstate(invalid="ignore", divide="ignore"):
            cos = np.where(den > 0, xy / np.where(den > 0, den, 1), 1.0)
        out.append(np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))
    return np.minimum(np.minimum(out[0], out[1]), out[2])


def triangle_min_angles_uv(points, tris):
    p = np.asarray(points, dtype=np.float64)
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    return _angles(p[t[:, 0]], p[t[:, 1]], p[t[:, 2]], lambda x, y: (x * y).sum(axis=1))


def triangle_min_angles_metric(points, tris, size_field):
    """Smallest angle per triangle in the size field's metric, taken at the centroid."""
    p = np.asarray(points, dtype=np.float64)
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    a, b, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
    g = (a + b + c) / 3.0
    e = interp(size_field, "metric_e", g[:, 0], g[:, 1])
    f = interp(size_field, "metric_f", g[:, 0], g[:, 1])
    gg = interp(size_field, "metric_g", g[:, 0], g[:, 1])

    def dot(x, y):
        return e * x[:, 0] * y[:, 0] + f * (x[:, 0] * y[:, 1] + x[:, 1] * y[:, 0]) + gg * x[:, 1] * y[:, 1]

    return _angles(a, b, c, dot)


def min_angle_uv(points, tris):
    """Smallest triangle angle in UV, degrees (180 for no triangles)."""
    m = triangle_min_angles_uv(points, tris)
    return float(m.min()) if len(m) else 180.0


def min_angle_metric(points, tris, size_field):
    """Smallest triangle angle in the size field's metric, degrees (180 for no triangles)."""
    m = triangle_min_angles_metric(points, tris, size_field)
    return float(m.min()) if len(m) else 180.0


def wire_corner_angles(record):
    """Interior angle (degrees, in UV) at every wire point, in the result's numbering;
    a corner under 40 degrees forces a triangle angle under 20."""
    out = []
    for loop in wire_loops(record):
        prev = np.roll(loop, 1, axis=0) - loop
        nxt = np.roll(loop, -1, axis=0) - loop
        # counter-clockwise outer wire, clockwise holes: the face lies left of the
        # walk, so the face's angle turns from the next point to the previous one
        ang = np.degrees(np.arctan2(nxt[:, 0] * prev[:, 1] - nxt[:, 1] * prev[:, 0], (prev * nxt).sum(axis=1)))
        out.append(np.mod(ang, 360.0))
    return np.concatenate(out)


def solid_names():
    with np.load(SOLIDS_PATH) as z:
        return sorted({k.split("/")[0] for k in z.files})


def load_solids(sizes=("coarse", "fine")):
    """Yield (name, size, vertices float64 (n, 3), triangles int32 (m, 3), cad_volume,
    surface_volume) for every stored solid surface of the given sizes ("coarse",
    "fine", and "ours" where our own face meshes closed up)."""
    with np.load(SOLIDS_PATH) as z:
        keys = sorted({tuple(k.split("/")[:2]) for k in z.files})
        for name, size in keys:
            if size not in sizes:
                continue
            pre = f"{name}/{size}/"
            yield (name, size, z[pre + "vertices"], z[pre + "triangles"],
                   float(z[pre + "cad_volume"]), float(z[pre + "surface_volume"]))


def enclosed_volume(vertices, triangles):
    v = np.asarray(vertices, dtype=np.float64)
    t = np.asarray(triangles, dtype=np.int64).reshape(-1, 3)
    c = v.mean(axis=0)
    a, b, d = v[t[:, 0]] - c, v[t[:, 1]] - c, v[t[:, 2]] - c
    return float(np.einsum("ij,ij->i", a, np.cross(b, d)).sum() / 6.0)


def tet_volumes(points, tets):
    p = np.asarray(points, dtype=np.float64)
    t = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    a = p[t[:, 0]]
    return np.einsum("ij,ij->i", p[t[:, 1]] - a, np.cross(p[t[:, 2]] - a, p[t[:, 3]] - a)) / 6.0


def edge_valence(triangles):
    """Undirected edges (sorted pairs) and how many triangles use each."""
    t = np.asarray(triangles, dtype=np.int64).reshape(-1, 3)
    e = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    return np.unique(e, axis=0, return_counts=True)


def uncovered_triangles(triangles, tets):
    """Input triangles that are not a face of exactly one tetrahedron."""
    t = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    faces = np.sort(np.concatenate([t[:, [0, 1, 2]], t[:, [0, 1, 3]], t[:, [0, 2, 3]], t[:, [1, 2, 3]]]), axis=1)
    uniq, counts = np.unique(faces, axis=0, return_counts=True)
    once = {tuple(f) for f in uniq[counts == 1].tolist()}
    tri = np.sort(np.asarray(triangles, dtype=np.int64).reshape(-1, 3), axis=1)
    return int(sum(tuple(f) not in once for f in tri.tolist()))


def metric_edge_length(size_field, p, q):
    """Length of the UV segment p-q in the metric taken at its midpoint (0 if not positive)."""
    mu, mv = (p[0] + q[0]) / 2, (p[1] + q[1]) / 2
    du, dv = q[0] - p[0], q[1] - p[1]
    e = interp(size_field, "metric_e", mu, mv)
    f = interp(size_field, "metric_f", mu, mv)
    g = interp(size_field, "metric_g", mu, mv)
    r = float(e * du * du + 2 * f * du * dv + g * dv * dv)
    return math.sqrt(r) if r > 0 else 0.0
