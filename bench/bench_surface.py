"""Surface repair entry points against trimesh on the same generated inputs.

Run: PYTHONPATH=<build dir> python3 bench/bench_surface.py [--scale S] [--no-trimesh]

Inputs: cube-spheres meshed face by face (seam vertices duplicated), the
welded sphere with multi-edge holes, one solid of four shells with random
windings. For each call it prints the wall time of tessara_mesher (numpy
inputs), an estimate of its Python conversion share (converting the same
arrays in and the same-sized lists out through bbox_diagonal and an identity
remap_tris), and trimesh's time where trimesh has an equivalent.
"""

import argparse
import math
import time

import numpy as np

import tessara_mesher as tm


def cube_sphere(k, r=1.0, c=(0.0, 0.0, 0.0)):
    """Six k x k grids projected to a sphere, each face with its own
    vertices; outward windings. Returns (vertices, triangles, face ids)."""
    axes = [(0, 1, 2), (0, 1, 2), (1, 2, 0), (1, 2, 0), (2, 0, 1), (2, 0, 1)]
    g = np.linspace(-1.0, 1.0, k + 1)
    uu, vv = np.meshgrid(g, g)
    j, i = np.meshgrid(np.arange(k), np.arange(k), indexing="ij")
    a = (j * (k + 1) + i).ravel()
    b, d = a + 1, a + k + 1
    e = d + 1
    verts, tris, faces = [], [], []
    for f, ax in enumerate(axes):
        side = 1.0 if f % 2 == 0 else -1.0
        p = np.empty(((k + 1) ** 2, 3))
        p[:, ax[0]], p[:, ax[1]], p[:, ax[2]] = uu.ravel(), vv.ravel(), side
        p = p / np.linalg.norm(p, axis=1)[:, None] * r + np.asarray(c)
        base = f * (k + 1) ** 2
        if side > 0:
            t = np.concatenate([np.stack([a, b, e], 1), np.stack([a, e, d], 1)])
        else:
            t = np.concatenate([np.stack([a, e, b], 1), np.stack([a, d, e], 1)])
        verts.append(p)
        tris.append(t + base)
        faces.append(np.full(len(t), f))
    return np.concatenate(verts), np.concatenate(tris).astype(np.int64), np.concatenate(faces)


def k_for(triangles):
    return max(2, round(math.sqrt(triangles / 12.0)))


def welded_sphere(triangles, r=1.0, c=(0.0, 0.0, 0.0)):
    v, t, f = cube_sphere(k_for(triangles), r, c)
    nv, nt = tm.merge_vertices(v, t)
    return np.asarray(nv), np.asarray(nt, dtype=np.int64), f


def punch_holes(v, t, holes, radius, seed=9):
    rng = np.random.default_rng(seed)
    cent = v[t].mean(axis=1)
    keep = np.ones(len(t), dtype=bool)
    for s in rng.integers(0, len(t), holes):
        keep &= np.linalg.norm(cent - cent[s], axis=1) >= radius
    return t[keep]


def watertight(t):
    """Every undirected edge used by exactly two triangles."""
    t = np.asarray(t, dtype=np.int64).reshape(-1, 3)
    e = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    _, counts = np.unique(e, axis=0, return_counts=True)
    return bool((counts == 2).all())


def timed(fn, reps=1):
    best = math.inf
    out = None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def conversion(v, t):
    """Seconds to convert v and t in and a triangle list of t's size out."""
    ident = np.arange(len(v))
    return timed(lambda: tm.bbox_diagonal(v))[0] + timed(lambda: tm.remap_tris(t, ident))[0]


def row(name, n, ours, conv, theirs, note=""):
    ratio = f"{theirs / ours:7.2f}x" if theirs else "      -"
    tt = f"{theirs:8.3f}" if theirs else "       -"
    print(f"{name:<30} {n:>9} {ours:8.3f} {conv / ours * 100:6.0f}% {tt} {ratio}  {note}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--no-trimesh", action="store_true")
    args = ap.parse_args()
    trimesh = None
    if not args.no_trimesh:
        import trimesh  # noqa: F811  (peer tool, black box)
    sizes = [int(s * args.scale) for s in (1e4, 1e5, 1e6)]
    print(f"{'call':<30} {'size':>9} {'ours s':>8} {'conv':>7} {'trimesh':>8} {'ratio':>8}")

    for n in sizes:
        k = max(2, round(math.sqrt(n / 6.0)) - 1)
        v, t, _ = cube_sphere(k)
        ours, (nv, nt) = timed(lambda: tm.merge_vertices(v, t))
        theirs = None
        if trimesh:
            def tri_merge():
                m = trimesh.Trimesh(vertices=v, faces=t, process=False)
                m.merge_vertices()
                return m
            theirs, m = timed(tri_merge)
            note = f"{len(nv)} vs {len(m.vertices)} vertices"
        row("merge_vertices", len(v), ours, conversion(v, t), theirs, note if trimesh else "")

    rng = np.random.default_rng(3)
    for n in sizes:
        shells = [(0.55, 10.0, (0, 0, 0)), (0.15, 2.0, (1, 1, 1)), (0.15, 1.0, (20, 0, 0)), (0.15, 1.0, (-20, 0, 0))]
        vs, grouping, all_t = [], {}, []
        base = 0
        for s, (share, r, c) in enumerate(shells):
            v, t, f = welded_sphere(n * share, r, c)
            t = t + base
            flip = rng.random(len(t)) < 0.33
            t[flip] = t[flip][:, [0, 2, 1]]
            for face in range(6):
                grouping[s * 6 + face] = t[f == face]
            vs.append(v)
            all_t.append(t)
            base += len(v)
        v, t = np.concatenate(vs), np.concatenate(all_t)
        ours, out = timed(lambda: tm.fix_normals_bfs(v, {0: grouping}))
        theirs = None
        if trimesh:
            def tri_fix():
                m = trimesh.Trimesh(vertices=v, faces=t, process=False)
                trimesh.repair.fix_normals(m, multibody=True)
                return m
            theirs, _ = timed(tri_fix)
        row("fix_normals_bfs", len(t), ours, conversion(v, t), theirs, "4 shells, one a cavity")

    for n in sizes:
        v, t, _ = welded_sphere(n)
        holed = punch_holes(v, t, 40, 2.5 * 2.0 / k_for(n))
        ours, filled = timed(lambda: tm.fill_boundary_holes(v, holed))
        theirs, note = None, f"+{len(filled) - len(holed)} triangles"
        if trimesh:
            def tri_fill():
                m = trimesh.Trimesh(vertices=v, faces=holed, process=False)
                trimesh.repair.fill_holes(m)
                return m
            theirs, m = timed(tri_fill)
            note += f" vs +{len(m.faces) - len(holed)} (watertight: ours {watertight(filled)}, trimesh {m.is_watertight})"
        row("fill_boundary_holes", len(holed), ours, conversion(v, holed), theirs, note)

        messy = np.concatenate([holed, holed[::100][:, [0, 2, 1]]])
        ours, out = timed(lambda: tm.cleanup_non_manifold(v, messy))
        row("cleanup_non_manifold", len(messy), ours, conversion(v, messy), None, f"{len(out)} out")

    v, t, _ = welded_sphere(1e4 * args.scale)
    h = 2.0 * math.sqrt(2.0) / k_for(1e4 * args.scale)
    for passes in (1, 2, 3, 4):
        limit = h / 2 ** passes * 1.05
        ours, (nv, nt) = timed(lambda: tm.refine_surface_to_edge_length(v, t, limit))
        theirs = None
        note = f"{len(t)} -> {len(nt)} triangles"
        if trimesh:
            theirs, (tv, tf) = timed(lambda: trimesh.remesh.subdivide_to_size(v, t, max_edge=limit, max_iter=10))
            note += f" (trimesh {len(tf)})"
        row("refine_surface_to_edge_length", len(nt), ours, conversion(np.asarray(nv), np.asarray(nt)), theirs, note)


if __name__ == "__main__":
    main()
