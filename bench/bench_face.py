"""Face meshing in mode "fine" against peer 2-D meshers, as black boxes.

Domains: a unit square, and a disc of 256 boundary points with three circular
holes (64 points each). Targets give about 1e4, 1e5 and 1e6 triangles. For
each mesher: triangles, wall time, time per triangle, smallest angle and the
shape-quality histogram (4 sqrt(3) area / sum of squared edges, 1 =
equilateral). Times are process CPU
time (all meshers run single-threaded here), steadier than wall time on a
shared machine.

Peers (bench-only, never runtime dependencies):
    python3 -m venv --system-site-packages /tmp/benchvenv
    /tmp/benchvenv/bin/pip install triangle gmsh
    PYTHONPATH=<build dir> /tmp/benchvenv/bin/python bench/bench_face.py [max_triangles]
Triangle runs with its quality switches (20 degree minimum angle) and an area
bound; Gmsh runs its 2-D algorithms MeshAdapt (1), Delaunay (5) and
Frontal-Delaunay (6) with a uniform mesh size.
"""

import math
import sys
import time

import numpy as np

import tessara_mesher as tm

try:
    import triangle
except ImportError:
    triangle = None
try:
    import gmsh
except ImportError:
    gmsh = None

BINS = [0.0, 0.2, 0.4, 0.6, 0.8, 1.0 + 1e-12]


def circle(cu, cv, r, n, clockwise=False):
    s = -1.0 if clockwise else 1.0
    return [
        (cu + r * math.cos(s * 2 * math.pi * k / n), cv + r * math.sin(s * 2 * math.pi * k / n))
        for k in range(n)
    ]


def domains():
    square = {"name": "square", "outer": [(0, 0), (1, 0), (1, 1), (0, 1)], "holes": [], "area": 1.0}
    r = 0.2
    centres = [(0.5 * math.cos(2 * math.pi * k / 3), 0.5 * math.sin(2 * math.pi * k / 3)) for k in range(3)]
    disc = {
        "name": "disc+3 holes",
        "outer": circle(0, 0, 1, 256),
        "holes": [(c, circle(c[0], c[1], r, 64, clockwise=True)) for c in centres],
        "area": math.pi * (1 - 3 * r * r),
    }
    return [square, disc]


def stats(points, tris):
    p = np.asarray(points, dtype=float)
    t = np.asarray(tris, dtype=np.int64)
    a, b, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
    ab, bc, ca = b - a, c - b, a - c
    l2 = (ab**2).sum(1) + (bc**2).sum(1) + (ca**2).sum(1)
    area = 0.5 * np.abs(ab[:, 0] * (-ca[:, 1]) - ab[:, 1] * (-ca[:, 0]))
    q = 4 * math.sqrt(3) * area / np.maximum(l2, 1e-300)

    def ang(u, v):
        cross = np.abs(u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0])
        return np.arctan2(cross, (u * v).sum(1))

    angles = np.minimum(np.minimum(ang(ab, -ca), ang(bc, -ab)), ang(ca, -bc))
    hist, _ = np.histogram(q, bins=BINS)
    return math.degrees(float(angles.min())), 100.0 * hist / max(len(q), 1)


def run_tessara(d, t):
    def wire(points, wid):
        closed = [list(p) for p in points] + [list(points[0])]
        return [tm.EdgeInput(wid, closed)]

    face = tm.FaceInput(
        1, wire(d["outer"], 0), [wire(h, k + 1) for k, (_, h) in enumerate(d["holes"])], True, ("fine", t)
    )
    t0 = time.process_time()
    out = face_out = tm.mesh_face(face)
    secs = time.process_time() - t0
    pts = list(d["outer"]) + [p for _, h in d["holes"] for p in h] + face_out.interior_uv_vertices
    return pts, out.triangles, secs


def run_triangle(d, t):
    verts, segs = [], []
    for loop in [d["outer"]] + [h for _, h in d["holes"]]:
        base = len(verts)
        verts += loop
        segs += [(base + k, base + (k + 1) % len(loop)) for k in range(len(loop))]
    data = {"vertices": np.array(verts), "segments": np.array(segs)}
    if d["holes"]:
        data["holes"] = np.array([c for c, _ in d["holes"]])
    # Area bound of an equilateral triangle of side t.
    switches = "pq20a%.17fQ" % (math.sqrt(3) / 4 * t * t)
    t0 = time.process_time()
    out = triangle.triangulate(data, switches)
    secs = time.process_time() - t0
    return out["vertices"], out["triangles"], secs


def run_gmsh(d, t, algorithm):
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add("face")
    geo = gmsh.model.geo
    loops = []
    for loop in [d["outer"]] + [h for _, h in d["holes"]]:
        pts = [geo.addPoint(u, v, 0, t) for u, v in loop]
        lines = [geo.addLine(pts[k], pts[(k + 1) % len(pts)]) for k in range(len(pts))]
        loops.append(geo.addCurveLoop(lines))
    geo.addPlaneSurface(loops)
    geo.synchronize()
    gmsh.option.setNumber("Mesh.Algorithm", algorithm)
    gmsh.option.setNumber("Mesh.MeshSizeMin", t)
    gmsh.option.setNumber("Mesh.MeshSizeMax", t)
    t0 = time.process_time()
    gmsh.model.mesh.generate(2)
    secs = time.process_time() - t0
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = {int(tag): k for k, tag in enumerate(tags)}
    pts = np.asarray(coords).reshape(-1, 3)[:, :2]
    _, _, nodes = gmsh.model.mesh.getElements(2)
    tris = np.array([index[int(n)] for n in nodes[0]]).reshape(-1, 3)
    gmsh.finalize()
    return pts, tris, secs


def main():
    max_tris = float(sys.argv[1]) if len(sys.argv) > 1 else 1e6
    header = "%-13s %-22s %9s %9s %9s %10s %8s  %s" % (
        "domain", "mesher", "target", "triangles", "time_s", "us_per_tri", "min_deg",
        "quality histogram %% [0,.2) [.2,.4) [.4,.6) [.6,.8) [.8,1]",
    )
    print(header)
    for d in domains():
        for n in (1e4, 1e5, 1e6):
            if n > max_tris:
                continue
            t = math.sqrt(d["area"] / (math.sqrt(3) / 4 * n))
            runs = [("tessara fine", lambda: run_tessara(d, t))]
            if triangle is not None:
                runs.append(("triangle pq20a", lambda: run_triangle(d, t)))
            if gmsh is not None:
                for name, alg in (("gmsh MeshAdapt(1)", 1), ("gmsh Delaunay(5)", 5), ("gmsh Frontal-Del(6)", 6)):
                    if alg == 1 and n > 1e5:
                        continue  # minutes at 1e6
                    runs.append((name, lambda alg=alg: run_gmsh(d, t, alg)))
            for name, run in runs:
                pts, tris, secs = run()
                min_deg, hist = stats(pts, tris)
                print(
                    "%-13s %-22s %9.5f %9d %9.3f %10.2f %8.2f  %s"
                    % (d["name"], name, t, len(tris), secs, 1e6 * secs / max(len(tris), 1), min_deg,
                       " ".join("%6.2f" % h for h in hist)),
                    flush=True,
                )


if __name__ == "__main__":
    main()
