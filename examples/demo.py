"""The caller's whole pipeline on a small analytic part: a tube.

A tube (outer radius 1.5, bore 0.6, height 2) has four faces: two annuli
(planar, UV = (x, y)) and two cylinders (UV = (angle, z), each wire running
along its seam twice). The demo

1. meshes the four faces in UV (``mesh_faces_parallel``: the annuli "fine",
   the cylinders "adaptive" with the cylinder's metric E = r**2, F = 0, G = 1),
2. maps every UV point to 3-D (``tessara_mesher_tools.face_points`` gives the
   UV point of every index, wire points included),
3. welds the faces (``merge_vertices``),
4. closes what the weld left open (``close_open_edges``) and orients the
   windings (``fix_normals_bfs``),
5. checks the surface is watertight (every edge in exactly two triangles,
   once in each direction) and fills it with tetrahedra (``mesh_volume``),

prints what came out and the time per step, and writes PNG pictures (UV
meshes, the 3-D surface, a cut through the tetrahedra) with matplotlib into
the directory given as the first argument (default ``demo_out``).
"""

import math
import os
import sys
import time

import numpy as np

import tessara_mesher as tm
from tessara_mesher_tools import face_points

R_OUT, R_IN, HEIGHT = 1.5, 0.6, 2.0
H = 0.25  # target edge length on the surface


def samples(length):
    # Wires sampled at half the target: the refinement then has no reason to
    # split a wire segment, which would leave a T-junction with the
    # neighbouring face (the repair step below closes any that remain).
    return max(3, math.ceil(2 * length / H))


def circle(r, n, clockwise=False):
    sign = -1.0 if clockwise else 1.0
    return [[r * math.cos(sign * 2 * math.pi * k / n), r * math.sin(sign * 2 * math.pi * k / n)] for k in range(n)]


def line(a, b, n):
    return [[a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n] for k in range(n + 1)]


def cylinder_field(r):
    """Size field over (angle, z): a UV step du is r * du long on the surface."""
    n = 9
    return {"nu": 3, "nv": 3, "u_min": 0.0, "u_max": 2 * math.pi, "v_min": 0.0, "v_max": HEIGHT,
            "target_h": [H] * n, "metric_e": [r * r] * n, "metric_f": [0.0] * n, "metric_g": [1.0] * n}


def tube():
    """[(name, FaceInput, uv -> xyz)]; the circles are sampled alike in every
    face that shares them, so the faces weld."""
    n_out, n_in, n_h = samples(2 * math.pi * R_OUT), samples(2 * math.pi * R_IN), samples(HEIGHT)
    two_pi = 2 * math.pi

    def annulus(face_id, z):
        outer = circle(R_OUT, n_out)
        hole = circle(R_IN, n_in, clockwise=True)
        edges = [tm.EdgeInput(face_id * 10, outer + outer[:1])]
        holes = [[tm.EdgeInput(face_id * 10 + 1, hole + hole[:1])]]
        face = tm.FaceInput(face_id, edges, holes=holes, is_planar=True, mode=("fine", H))
        return face, lambda uv: np.column_stack([uv[:, 0], uv[:, 1], np.full(len(uv), z)])

    def cylinder(face_id, r, n):
        seam = face_id * 10 + 3
        edges = [tm.EdgeInput(face_id * 10, line([0, 0], [two_pi, 0], n)),
                 tm.EdgeInput(seam, line([two_pi, 0], [two_pi, HEIGHT], n_h)),
                 tm.EdgeInput(face_id * 10 + 1, line([two_pi, HEIGHT], [0, HEIGHT], n)),
                 tm.EdgeInput(seam, line([0, 0], [0, HEIGHT], n_h), reversed=True)]
        face = tm.FaceInput(face_id, edges, is_planar=False, mode=("adaptive", cylinder_field(r)))
        return face, lambda uv: np.column_stack([r * np.cos(uv[:, 0]), r * np.sin(uv[:, 0]), uv[:, 1]])

    return [("bottom", *annulus(0, 0.0)), ("top", *annulus(1, HEIGHT)),
            ("outer wall", *cylinder(2, R_OUT, n_out)), ("bore", *cylinder(3, R_IN, n_in))]


def watertight(tris):
    """Every edge in exactly two triangles, once in each direction."""
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    directed = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    und, counts = np.unique(np.sort(directed, axis=1), axis=0, return_counts=True)
    return bool(len(t)) and bool(np.all(counts == 2)) and len(np.unique(directed, axis=0)) == len(directed)


class Steps:
    def __init__(self):
        self.times = []

    def __call__(self, name, fn, *args):
        t0 = time.perf_counter()
        result = fn(*args)
        self.times.append((name, (time.perf_counter() - t0) * 1e3))
        return result


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "demo_out"
    part = tube()
    step = Steps()

    outputs = step("mesh faces (UV)", tm.mesh_faces_parallel, [face for _, face, _ in part])

    def to_3d():
        uvs = [face_points(face, out) for (_, face, _), out in zip(part, outputs)]
        pts, tris, base = [], [], 0
        for (_, _, m), uv, out in zip(part, uvs, outputs):
            pts.append(m(uv))
            tris.append(np.asarray(out.triangles, dtype=np.int64).reshape(-1, 3) + base)
            base += len(uv)
        return uvs, np.concatenate(pts), tris

    uvs, points, face_tris = step("map to 3-D", to_3d)
    soup = np.concatenate(face_tris)
    vertices, welded = step("weld (merge_vertices)", tm.merge_vertices, points, soup)
    # Welding drops only degenerate triangles; none here, so each face's
    # triangles keep their place in the welded list.
    assert len(welded) == len(soup)
    bounds = np.cumsum([0] + [len(t) for t in face_tris])
    by_face = {k: welded[bounds[k]:bounds[k + 1]] for k in range(len(part))}
    closed_tris = step("close (close_open_edges)", tm.close_open_edges, vertices, welded)
    # The original triangles come first; the bridging ones form a face of their own.
    added = closed_tris[len(welded):]
    if added:
        by_face[len(part)] = added
    oriented = step("orient (fix_normals_bfs)", tm.fix_normals_bfs, vertices, {0: by_face})
    surface = [tri for k in sorted(oriented[0]) for tri in oriented[0][k]]
    closed = watertight(surface)
    volume = step("fill (mesh_volume)", tm.mesh_volume, tm.VolumeInput(vertices, surface, H))
    stats = volume.boundary_recovery_stats

    print(f"part: tube, outer radius {R_OUT}, bore {R_IN}, height {HEIGHT}, target edge length {H}")
    print(f"faces:        {len(part)} ({', '.join(name for name, _, _ in part)})")
    for (name, _, _), out in zip(part, outputs):
        print(f"  {name:<11} {len(out.triangles):>5} triangles, {out.num_boundary_vertices} wire points, "
              f"{len(out.interior_uv_vertices)} inner points")
    print(f"triangles:    {len(surface)} on {len(vertices)} welded vertices (from {len(points)}), "
          f"{len(added)} added by close_open_edges")
    print(f"watertight:   {'yes' if closed else 'NO'}")
    print(f"tets:         {len(volume.tetrahedra)} ({len(volume.interior_vertices)} interior vertices)")
    print(f"faces_failed: {stats['faces_failed']} (edges_failed {stats['edges_failed']})")
    print("time per step:")
    for name, ms in step.times:
        print(f"  {name:<26} {ms:8.1f} ms")
    save_pictures(out_dir, part, uvs, outputs, vertices, surface, volume)


def save_pictures(directory, part, uvs, outputs, vertices, surface, volume):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.collections import PolyCollection
        from mpl_toolkits.mplot3d.art3d import Poly3DCollection
    except ImportError:
        print("\n(matplotlib is not installed: no pictures written; pip install matplotlib)")
        return
    os.makedirs(directory, exist_ok=True)
    written = []

    fig, axes = plt.subplots(2, 2, figsize=(11, 8))
    for ax, (name, _, _), uv, out in zip(axes.ravel(), part, uvs, outputs):
        ax.triplot(uv[:, 0], uv[:, 1], np.asarray(out.triangles).reshape(-1, 3), lw=0.4)
        ax.plot(uv[:out.num_boundary_vertices, 0], uv[:out.num_boundary_vertices, 1], ".", ms=2, color="C3")
        ax.set_aspect("equal")
        ax.set_title(f"{name}: {len(out.triangles)} triangles (UV)")
    fig.tight_layout()
    written.append(_save(fig, directory, "uv_meshes.png"))

    v = np.asarray(vertices)
    tris = np.asarray(surface).reshape(-1, 3)
    fig = plt.figure(figsize=(7, 6))
    ax = fig.add_subplot(projection="3d")
    ax.add_collection3d(Poly3DCollection(v[tris], facecolor="#9ecae1", edgecolor="#3182bd", linewidth=0.2))
    _frame(ax, v, f"surface: {len(tris)} triangles")
    written.append(_save(fig, directory, "surface_3d.png"))

    # The section of the tetrahedra by a plane y = const (a little off the
    # seam, which lies in y = 0): each tetrahedron crossing it gives a
    # triangle or a quadrilateral.
    allv = np.concatenate([v, np.asarray(volume.interior_vertices).reshape(-1, 3)])
    tets = np.asarray(volume.tetrahedra).reshape(-1, 4)
    y_cut = 0.013
    polys = []
    for tet in tets[np.ptp(np.sign(allv[tets][:, :, 1] - y_cut), axis=1) > 0]:
        p = allv[tet]
        pts = []
        for a in range(4):
            for b in range(a + 1, 4):
                da, db = p[a, 1] - y_cut, p[b, 1] - y_cut
                if (da < 0) != (db < 0):
                    pts.append(p[a] + (p[b] - p[a]) * (da / (da - db)))
        q = np.asarray(pts)[:, [0, 2]]
        c = q.mean(axis=0)
        polys.append(q[np.argsort(np.arctan2(q[:, 1] - c[1], q[:, 0] - c[0]))])
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.add_collection(PolyCollection(polys, facecolor="#fdd0a2", edgecolor="#8c2d04", linewidth=0.3))
    ax.set_xlim(-R_OUT * 1.05, R_OUT * 1.05)
    ax.set_ylim(-0.05 * HEIGHT, 1.05 * HEIGHT)
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("z")
    ax.set_title(f"cut through the tetrahedra at y = {y_cut}: {len(polys)} of {len(tets)} cut")
    fig.tight_layout()
    written.append(_save(fig, directory, "tets_cut.png"))
    print(f"\npictures written to {os.path.abspath(directory)}/: {', '.join(written)}")


def _frame(ax, pts, title):
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    mid, half = (lo + hi) / 2, (hi - lo).max() / 2
    for setter, c in zip((ax.set_xlim, ax.set_ylim, ax.set_zlim), mid):
        setter(c - half, c + half)
    ax.set_box_aspect((1, 1, 1))
    ax.set_title(title)


def _save(fig, directory, name):
    import matplotlib.pyplot as plt

    fig.savefig(os.path.join(directory, name), dpi=110)
    plt.close(fig)
    return name


if __name__ == "__main__":
    main()
