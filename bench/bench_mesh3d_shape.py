"""Shape keeping of optimize_mesh_3d on closed CAD shells, beside pymeshlab's
isotropic explicit remeshing with the same uniform target.

Inputs: the closed solids of the CAD corpus (tests/data) as stored (coarse
CAD tessellations with slivers) and the same surfaces split with
refine_surface_to_edge_length down to 1.5 h (the way a refined CAD face mesh
comes out). Target h = 1/40 of the model's bounding-box diagonal.

Per input and per pass/iteration count (3, 10, 30): triangles, smallest
angle, share of triangles whose smallest angle is under 20 degrees, share
of edges within [0.7 h, 1.4 h], enclosed volume change, largest distance of
an output vertex from the input surface (in units of h), time per call.
Then: how many of our passes reach MeshLab's length band, and the cost per
pass at three sizes of one shell (growth should stay near n log n).

pymeshlab is a bench-only extra (pip install pymeshlab into the bench venv).
Run it twice to compare builds:
  PYTHONPATH=<build dir>:tests/python python bench/bench_mesh3d_shape.py
"""
import math
import os
import sys
import time

import numpy as np

import tessara_mesher as tm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
import cad_corpus  # noqa: E402

try:
    import pymeshlab
except ImportError:  # the comparison is optional
    pymeshlab = None

PASSES = (3, 10, 30)
BAND = (0.7, 1.4)


def volume(v, t):
    return float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0)


def min_angles(v, t):
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    out = []
    for p, q, r in ((a, b, c), (b, c, a), (c, a, b)):
        u, w = q - p, r - p
        cosv = np.einsum("ij,ij->i", u, w) / np.maximum(np.linalg.norm(u, axis=1) * np.linalg.norm(w, axis=1), 1e-300)
        out.append(np.degrees(np.arccos(np.clip(cosv, -1, 1))))
    return np.min(out, axis=0)


def edge_lengths(v, t):
    e = np.unique(np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1), axis=0)
    return np.linalg.norm(v[e[:, 0]] - v[e[:, 1]], axis=1)


def seg_dist(p, a, b):
    ab = b - a
    s = np.clip(np.einsum("ij,ij->i", p - a, ab) / np.maximum(np.einsum("ij,ij->i", ab, ab), 1e-300), 0, 1)
    return np.linalg.norm(p - (a + s[:, None] * ab), axis=1)


def distance_to_surface(points, v, t, reach):
    """Distance of every point to the triangles (exact for the triangles whose
    box grown by `reach` holds the point; `reach` when none does)."""
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    lo = np.minimum(np.minimum(a, b), c) - reach
    hi = np.maximum(np.maximum(a, b), c) + reach
    out = np.full(len(points), reach)
    for s in range(0, len(points), 128):
        p = points[s:s + 128]
        pi, ti = np.nonzero(((p[:, None, :] >= lo[None]) & (p[:, None, :] <= hi[None])).all(axis=2))
        if len(pi) == 0:
            continue
        q, A, B, C = p[pi], a[ti], b[ti], c[ti]
        n = np.cross(B - A, C - A)
        nn = np.sqrt(np.maximum(np.einsum("ij,ij->i", n, n), 1e-300))
        d_plane = np.einsum("ij,ij->i", q - A, n) / nn
        proj = q - (d_plane / nn)[:, None] * n
        inside = np.ones(len(q), dtype=bool)
        for X, Y in ((A, B), (B, C), (C, A)):
            inside &= np.einsum("ij,ij->i", np.cross(Y - X, proj - X), n) >= 0
        d = np.minimum.reduce([seg_dist(q, A, B), seg_dist(q, B, C), seg_dist(q, C, A)])
        np.minimum.at(out, s + pi, np.where(inside, np.abs(d_plane), d))
    return out


def measure(v0, t0, v, t, h, seconds):
    ang = min_angles(v, t)
    lengths = edge_lengths(v, t)
    band = ((lengths >= BAND[0] * h) & (lengths <= BAND[1] * h)).mean()
    dist = distance_to_surface(v, v0, t0, 4 * h).max() / h
    return {
        "tris": len(t), "min_angle": float(ang.min()), "under20": float((ang < 20).mean()),
        "band": float(band), "dvol": volume(v, t) / volume(v0, t0) - 1.0, "dist": float(dist), "s": seconds,
    }


def ours(v, t, h, passes):
    t0 = time.perf_counter()
    ov, ot = tm.optimize_mesh_3d(v.tolist(), t.tolist(), [h] * len(v), 0, passes)
    return np.asarray(ov, dtype=np.float64), np.asarray(ot, dtype=np.int64).reshape(-1, 3), time.perf_counter() - t0


def meshlab(v, t, h, iterations):
    ms = pymeshlab.MeshSet()
    ms.add_mesh(pymeshlab.Mesh(vertex_matrix=v, face_matrix=t.astype(np.int32)))
    value = getattr(pymeshlab, "PureValue", None) or getattr(pymeshlab, "AbsoluteValue")
    t0 = time.perf_counter()
    ms.meshing_isotropic_explicit_remeshing(iterations=iterations, targetlen=value(h))
    seconds = time.perf_counter() - t0
    m = ms.current_mesh()
    return m.vertex_matrix().astype(np.float64), m.face_matrix().astype(np.int64), seconds


def inputs():
    for name, size, v, t, _, _ in cad_corpus.load_solids(sizes=("coarse",)):
        v = np.asarray(v, dtype=np.float64)
        t = np.asarray(t, dtype=np.int64)
        h = float(np.linalg.norm(v.max(axis=0) - v.min(axis=0))) / 40.0
        yield f"{name} stl", v, t, h
        rv, rt = tm.refine_surface_to_edge_length(v.tolist(), t.tolist(), 1.5 * h)
        yield f"{name} refined", np.asarray(rv, dtype=np.float64), np.asarray(rt, dtype=np.int64), h


def row(label, m):
    return (f"{label:<24} {m['tris']:>6} {m['min_angle']:>6.1f} {100 * m['under20']:>6.1f}% {100 * m['band']:>6.1f}% "
            f"{100 * m['dvol']:>+7.2f}% {m['dist']:>7.3f} {m['s']:>8.4f}")


def torus(nu, nv, big=3.0, small=1.0):
    v = [[(big + small * math.cos(2 * math.pi * j / nv)) * math.cos(2 * math.pi * i / nu),
          (big + small * math.cos(2 * math.pi * j / nv)) * math.sin(2 * math.pi * i / nu),
          small * math.sin(2 * math.pi * j / nv)] for i in range(nu) for j in range(nv)]
    t = []
    for i in range(nu):
        for j in range(nv):
            a, b = i * nv + j, ((i + 1) % nu) * nv + j
            c, d = ((i + 1) % nu) * nv + (j + 1) % nv, i * nv + (j + 1) % nv
            t += [[a, b, c], [a, c, d]]
    return np.array(v), np.array(t)


def main():
    print(f"{'input / method':<24} {'tris':>6} {'minang':>6} {'<20deg':>7} {'band':>7} {'dvol':>8} {'dist/h':>7} {'s/call':>8}")
    reach = {}
    summary = {"ours": {p: [] for p in PASSES}, "meshlab": {p: [] for p in PASSES}}
    for name, v, t, h in inputs():
        print(row(f"{name} (input)", measure(v, t, v, t, h, 0.0)))
        ml_band = None
        for p in PASSES:
            ov, ot, s = ours(v, t, h, p)
            m = measure(v, t, ov, ot, h, s)
            summary["ours"][p].append(m)
            print(row(f"  ours {p}", m))
            if pymeshlab is not None:
                mv, mt, s = meshlab(v, t, h, p)
                mm = measure(v, t, mv, mt, h, s)
                summary["meshlab"][p].append(mm)
                print(row(f"  meshlab {p}", mm))
                if p == 10:
                    ml_band = mm["band"]
        if ml_band is not None:
            reached = None
            for p in (1, 2, 3, 5, 10, 20, 30, 50, 100):
                ov, ot, _ = ours(v, t, h, p)
                if measure(v, t, ov, ot, h, 0.0)["band"] >= ml_band:
                    reached = p
                    break
            reach[name] = (ml_band, reached)

    print("\nmedians over all inputs")
    for method, by_pass in summary.items():
        for p, ms in by_pass.items():
            if not ms:
                continue
            med = {k: float(np.median([m[k] for m in ms])) for k in ms[0]}
            worst_dvol = max(abs(m["dvol"]) for m in ms)
            worst_dist = max(m["dist"] for m in ms)
            print(row(f"  {method} {p}", med) + f"   worst |dvol| {100 * worst_dvol:.2f}%, worst dist/h {worst_dist:.3f}")

    if reach:
        print("\npasses of ours reaching MeshLab's band share (MeshLab at 10 iterations)")
        for name, (band, p) in reach.items():
            print(f"  {name:<24} meshlab {100 * band:5.1f}%  ours: {p if p else 'not within 100'}")

    print("\ncost per pass (torus, 10 passes, h = input edge length)")
    prev = None
    for nu, nv in ((64, 16), (128, 32), (256, 64)):
        v, t = torus(nu, nv)
        h = 2 * math.pi * 3.0 / nu
        _, ot, s = ours(v, t, h, 10)
        n = len(t)
        line = f"  {n:>7} triangles  {1e3 * s / 10:8.2f} ms/pass  {1e9 * s / 10 / (n * math.log(n)):6.1f} ns/(n log n)"
        if prev:
            line += f"  x{s / prev:.2f} time for x{n / prev_n:.0f} triangles"
        print(line)
        prev, prev_n = s, n


if __name__ == "__main__":
    main()
