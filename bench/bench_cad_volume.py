"""Volume meshing of the CAD corpus solids against TetGen and Gmsh.

For every solid and size of tests/data/cad_solids.npz ("coarse", "fine", and
"ours" where stored): tm.mesh_volume, TetGen "pq1.414a<V>" (V the volume of a
regular tetrahedron of edge h) and Gmsh's 3-D Delaunay on the same closed
surface, h being the surface's mean edge length. Columns: tetrahedra,
thousands of tets per second (wall time), worst dihedral angle, share of
tets with a dihedral angle under 10 degrees, largest radius-edge ratio, input
triangles not covered (covered = a face of exactly one tet, or pieces of it from
boundary splits), tets glued to an input triangle from outside, faces_failed
(ours), flat (|V| < 1e-12 diag^3) and inverted tets, volume error against the
enclosed volume, tets with a dihedral angle under 5 degrees and a vertex that is
not an input vertex ("<5new") and how many of those lie on an input triangle
with a 3-D angle under 5 or over 175 degrees, or on such a piece of one (a
boundary split cuts it), which forces a near-flat tet ("forced").

    PYTHONPATH=<build dir> /work/benchvenv/bin/python bench/bench_cad_volume.py [filter] [--sizes=coarse,fine,ours]

With --speed[=N] only the speed against TetGen is measured: each mesher runs N
times (default 3) on every case, the best process CPU time of the meshing
call counts, and the table gives tets, ktet/s of both, the ratio of tets per
second and the same ratio by best wall time.
"""

import math
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import cad_corpus as cc  # noqa: E402
import tessara_mesher as tm  # noqa: E402

try:
    import tetgen
except ImportError:
    tetgen = None
try:
    import gmsh
except ImportError:
    gmsh = None


def mean_edge(v, t):
    e, _ = cc.edge_valence(t)
    return float(np.linalg.norm(v[e[:, 0]] - v[e[:, 1]], axis=1).mean())


def tet_stats(p, tets, tris, diag, nb=None):
    p = np.asarray(p, dtype=np.float64)
    t = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    if len(t) == 0:
        return {"tets": 0}
    vol = cc.tet_volumes(p, t)
    sign = 1.0 if (vol > 0).sum() >= (vol < 0).sum() else -1.0
    flat = np.abs(vol) < 1e-12 * diag ** 3
    inverted = (sign * vol < 0) & ~flat
    # dihedral angles from the outward area vectors of the four faces
    a, b, c, d = (p[t[:, k]] for k in range(4))
    faces = [(b, c, d, a), (a, d, c, b), (a, b, d, c), (a, c, b, d)]  # face opposite vertex k
    normals = []
    for x, y, z, opp in faces:
        n = np.cross(y - x, z - x)
        flip = np.einsum("ij,ij->i", n, opp - x) > 0
        n[flip] *= -1
        normals.append(n)
    dih = []
    for k in range(4):
        for l in range(k + 1, 4):
            nk, nl = normals[k], normals[l]
            den = np.linalg.norm(nk, axis=1) * np.linalg.norm(nl, axis=1)
            with np.errstate(invalid="ignore", divide="ignore"):
                cos = np.where(den > 0, np.einsum("ij,ij->i", nk, nl) / np.where(den > 0, den, 1), -1.0)
            dih.append(180.0 - np.degrees(np.arccos(np.clip(cos, -1, 1))))
    dih = np.minimum.reduce(dih)
    # radius-edge ratio
    u, v, w = b - a, c - a, d - a
    den = 2.0 * np.einsum("ij,ij->i", u, np.cross(v, w))
    num = (np.einsum("ij,ij->i", u, u)[:, None] * np.cross(v, w) + np.einsum("ij,ij->i", v, v)[:, None] * np.cross(w, u)
           + np.einsum("ij,ij->i", w, w)[:, None] * np.cross(u, v))
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.linalg.norm(num, axis=1) / np.abs(den)
    edges = [np.linalg.norm(x - y, axis=1) for x, y in ((a, b), (a, c), (a, d), (b, c), (b, d), (c, d))]
    shortest = np.minimum.reduce(edges)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = np.where(shortest > 0, r / np.where(shortest > 0, shortest, 1), np.inf)
    ratio = np.where(np.isfinite(ratio), ratio, np.inf)
    uncovered, outside = coverage(p, t, tris, sign)
    thin = (dih < 5) & (t >= (len(p) if nb is None else nb)).any(axis=1)
    forced = forced_by_boundary(p, t[thin], tris, len(p) if nb is None else nb)
    return {
        "tets": len(t), "flat": int(flat.sum()), "inverted": int(inverted.sum()),
        "min_dih": float(np.nanmin(dih)), "under10": float((dih < 10).mean()),
        "max_re": float(np.max(ratio)), "volume": float(np.abs(vol).sum()),
        "uncovered": uncovered, "outside": outside,
        # under 5 degrees with a vertex that is not an input vertex
        "thin_free": int(thin.sum()),
        # of those, the tets on an input triangle with a 3-D angle under 5 (or
        # over 175) degrees, or on such a piece of one: such a face leaves no
        # tet on it a fair dihedral
        "thin_forced": int(forced.sum()),
    }


def degenerate_triangles(p, tris):
    """Mask of the input triangles with a 3-D angle under 5 or over 175 degrees."""
    a, b, c = (p[tris[:, k]] for k in range(3))

    def angle(x, y, z):
        u, v = y - x, z - x
        den = np.linalg.norm(u, axis=1) * np.linalg.norm(v, axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            cos = np.where(den > 0, np.einsum("ij,ij->i", u, v) / np.where(den > 0, den, 1), 1.0)
        return np.degrees(np.arccos(np.clip(cos, -1, 1)))

    ang = np.stack([angle(a, b, c), angle(b, c, a), angle(c, a, b)], axis=1)
    return (ang.min(axis=1) < 5) | (ang.max(axis=1) > 175)


def forced_by_boundary(p, tets, tris, nb):
    """Mask of the tets with a face that is a degenerate input triangle or a
    degenerate piece of one (split on its edges: its corners lie in it)."""
    tris = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    deg = tris[degenerate_triangles(p, tris)]
    bad = {tuple(k) for k in np.sort(deg, axis=1).tolist()}
    at = {}  # input vertex -> degenerate input triangles on it
    for k, tri in enumerate(deg.tolist()):
        for x in tri:
            at.setdefault(x, []).append(k)

    def area2(a, b, c):
        return np.linalg.norm(np.cross(b - a, c - a))

    def inside(x, tri):
        a, b, c = p[tri]
        tol = 1e-9 * max(np.dot(b - a, b - a), np.dot(c - a, c - a), np.dot(c - b, c - b))
        return area2(a, b, p[x]) + area2(b, c, p[x]) + area2(c, a, p[x]) <= area2(a, b, c) + tol

    def piece_of_degenerate(f):
        if min(f) >= nb or not degenerate_triangles(p, np.asarray([f]))[0]:
            return False
        cands = {k for x in f if x < nb for k in at.get(x, [])}
        return any(all(inside(x, deg[k]) for x in f) for k in cands)

    out = np.zeros(len(tets), dtype=bool)
    for i, tt in enumerate(tets.tolist()):
        faces = [sorted(tt[:k] + tt[k + 1:]) for k in range(4)]
        out[i] = any(tuple(f) in bad for f in faces) or any(piece_of_degenerate(f) for f in faces)
    return out


def coverage(p, t, tris, sign):
    """(input triangles not covered, tets glued to an input triangle from outside)."""
    tris = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    faces = np.concatenate([t[:, [1, 2, 3]], t[:, [0, 2, 3]], t[:, [0, 1, 3]], t[:, [0, 1, 2]]])
    opp = np.concatenate([t[:, 0], t[:, 1], t[:, 2], t[:, 3]])
    key = np.sort(faces, axis=1)
    uniq, inv, counts = np.unique(key, axis=0, return_inverse=True, return_counts=True)
    inv = inv.ravel()
    hull = counts[inv] == 1
    hull_index = {tuple(k): i for i, k in enumerate(key[hull].tolist())}
    hull_opp = opp[hull]
    tkey = np.sort(tris, axis=1).tolist()
    missing = []
    outside = 0
    for i, k in enumerate(tkey):
        j = hull_index.get(tuple(k))
        if j is None:
            missing.append(i)
            continue
        a, b, c = p[tris[i]]
        side = np.dot(np.cross(b - a, c - a), p[hull_opp[j]] - a)
        outside += side > 0  # the outward normal points at the tet
    if not missing:
        return 0, int(outside)
    # a triangle split or retriangulated on the boundary is covered when sample
    # points of it (four inner points off any split line) lie on hull faces in its plane
    spare = key[hull][[tuple(k) not in set(map(tuple, tkey)) for k in key[hull].tolist()]]
    q = p[spare]  # (m, 3, 3)
    still = 0
    for i in missing:
        a, b, c = p[tris[i]]
        n = np.cross(b - a, c - a)
        area = np.linalg.norm(n)
        if area == 0 or len(q) == 0:
            still += 1
            continue
        n = n / area
        tol = 1e-9 * math.sqrt(area)
        cand = q[(np.abs(np.einsum("mkj,j->mk", q - a, n)) < tol).all(axis=1)]
        ok = len(cand) > 0
        for w in ((0.347, 0.3291, 0.3239), (0.6137, 0.2251, 0.1612), (0.1729, 0.6043, 0.2228), (0.1931, 0.1583, 0.6486)):
            if not ok:
                break
            g = w[0] * a + w[1] * b + w[2] * c
            x, y, z = cand[:, 0], cand[:, 1], cand[:, 2]
            nn = np.cross(y - x, z - x)
            w0 = np.einsum("mj,mj->m", np.cross(z - y, g - y), nn)
            w1 = np.einsum("mj,mj->m", np.cross(x - z, g - z), nn)
            w2 = np.einsum("mj,mj->m", np.cross(y - x, g - x), nn)
            ok = bool(((w0 >= 0) & (w1 >= 0) & (w2 >= 0) & (np.einsum("mj,mj->m", nn, nn) > 0)).any())
        still += not ok
    return still, int(outside)


def run_ours(v, t, h):
    vin = tm.VolumeInput(v.tolist(), t.tolist(), h)
    t0 = time.perf_counter()
    out = tm.mesh_volume(vin)
    dt = time.perf_counter() - t0
    p = np.concatenate([v, np.asarray(out.interior_vertices, dtype=np.float64).reshape(-1, 3)])
    return p, np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4), dt, out.boundary_recovery_stats


def _tetgen_input(v, t, h):
    """TetGen on the surface with a hole point in every cavity, and its switches."""
    tg = tetgen.TetGen(v, t.astype(np.int32))
    # cavities need a hole point: just inside each shell but the outermost, off
    # one of its triangles (wound out of the solid, so into the cavity)
    _, comp, ncomp = _components(t)
    vols = [cc.enclosed_volume(v, t[comp == k]) for k in range(ncomp)]
    outer = int(np.argmax(np.abs(vols)))
    for k in range(ncomp):
        if k != outer:
            a, b, c = v[t[comp == k][0]]
            n = np.cross(b - a, c - a)
            tg.add_hole((a + b + c) / 3 + 1e-3 * h * n / np.linalg.norm(n))
    a = h ** 3 / (6 * math.sqrt(2))
    return tg, f"pq1.414a{a:.6g}MQ"


def run_tetgen(v, t, h):
    tg, switches = _tetgen_input(v, t, h)
    t0 = time.perf_counter()
    nodes, elems, *_ = tg.tetrahedralize(switches=switches)
    dt = time.perf_counter() - t0
    return np.asarray(nodes), np.asarray(elems, dtype=np.int64), dt


def run_gmsh(v, t, h):
    gmsh.clear()
    gmsh.model.add("solid")
    _, comp, ncomp = _components(t)
    loops = []
    shells = []
    for k in range(ncomp):
        s = gmsh.model.addDiscreteEntity(2)
        shells.append(s)
        sub = t[comp == k]
        nodes = np.unique(sub)
        gmsh.model.mesh.addNodes(2, s, (nodes + 1).tolist(), v[nodes].ravel().tolist())
        gmsh.model.mesh.addElementsByType(s, 2, [], (sub + 1).ravel().tolist())
    # the shell with the largest enclosed volume bounds the solid; the others are cavities
    vols = [cc.enclosed_volume(v, t[comp == k]) for k in range(ncomp)]
    order = sorted(range(ncomp), key=lambda k: -abs(vols[k]))
    for k in order:
        loops.append(gmsh.model.geo.addSurfaceLoop([shells[k]]))
    gmsh.model.geo.addVolume(loops)
    gmsh.model.geo.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.option.setNumber("Mesh.MeshSizeMin", 0)
    gmsh.option.setNumber("Mesh.Algorithm3D", 1)
    t0 = time.perf_counter()
    gmsh.model.mesh.generate(3)
    dt = time.perf_counter() - t0
    # Gmsh may renumber the nodes it was given: match boundary nodes by position
    tags, xyz, _ = gmsh.model.mesh.getNodes()
    xyz = np.asarray(xyz).reshape(-1, 3)
    where = {tuple(x): i for i, x in enumerate(v.tolist())}
    pos, extra = {}, []
    for tag, x in zip(tags.tolist(), xyz.tolist()):
        i = where.get(tuple(x))
        if i is None:
            i = len(v) + len(extra)
            extra.append(x)
        pos[int(tag)] = i
    p = np.concatenate([v, np.asarray(extra, dtype=np.float64).reshape(-1, 3)])
    types, _, nodes = gmsh.model.mesh.getElements(3)
    tets = np.array([pos[int(n)] for n in nodes[list(types).index(4)]], dtype=np.int64).reshape(-1, 4)
    return p, tets, dt


def _components(t):
    parent = list(range(int(t.max()) + 1))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b, c in t.tolist():
        ra, rb, rc = find(a), find(b), find(c)
        parent[rb] = ra
        parent[find(rc)] = ra
    roots = np.array([find(a) for a in t[:, 0].tolist()])
    _, comp = np.unique(roots, return_inverse=True)
    return roots, comp.ravel(), int(comp.max()) + 1


def row(label, s, dt, vol_ref, failed="-"):
    if s.get("tets", 0) == 0:
        return f"  {label:7s} no tets (failed {failed})"
    return (f"  {label:7s} {s['tets']:7d} {s['tets'] / dt / 1e3:7.1f} {s['min_dih']:6.2f} {100 * s['under10']:6.2f} "
            f"{s['max_re']:9.3g} {s['uncovered']:5d} {s['outside']:5d} {failed:>6} {s['flat']:5d} {s['inverted']:5d} "
            f"{100 * (s['volume'] - vol_ref) / vol_ref:+9.4f} {s['thin_free']:5d} {s['thin_forced']:6d}")


# Idle pool workers spin a while before they sleep, and process CPU time
# counts that spinning against whatever runs next: each timed call starts
# after a pause.
SETTLE = 0.2


def _cpu_ours(v, t, h):
    vin = tm.VolumeInput(v.tolist(), t.tolist(), h)
    time.sleep(SETTLE)
    w, c = time.perf_counter(), time.process_time()
    out = tm.mesh_volume(vin)
    c, w = time.process_time() - c, time.perf_counter() - w
    return len(out.tetrahedra), w, c


def _cpu_tetgen(v, t, h):
    tg, switches = _tetgen_input(v, t, h)
    time.sleep(SETTLE)
    w, c = time.perf_counter(), time.process_time()
    _, elems, *_ = tg.tetrahedralize(switches=switches)
    c, w = time.process_time() - c, time.perf_counter() - w
    return len(elems), w, c


def cases(flt, sizes):
    """(name, size, vertices, triangles, h, CAD volume, enclosed volume) of the
    stored solids whose name holds flt; h is the surface's mean edge length."""
    for name, size, v, t, cad_vol, surf_vol in cc.load_solids(sizes):
        if flt in name:
            t = t.astype(np.int64)
            yield name, size, v, t, mean_edge(v, t), cad_vol, surf_vol


def speed(flt, sizes, runs):
    # Process CPU time of the meshing call alone (the machine may be shared:
    # wall time would charge us for other processes); wall time beside it.
    # The thread pool starts on first use: tiny calls beforehand (a volume,
    # and faces on the pool itself) keep its start-up out of the first case.
    cube_v = [[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    cube_t = [[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
              [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]]
    tm.mesh_volume(tm.VolumeInput(cube_v, cube_t, 0.5))
    square = [tm.EdgeInput(0, [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]])]
    tm.mesh_faces_parallel([tm.FaceInput(i, square, mode=("fine", 0.1)) for i in range(8)])
    print(f"{'case':22s} {'ours':>7s} {'ktet/s':>7s} {'tetgen':>7s} {'ktet/s':>7s} {'ratio':>6s} {'wall':>6s}")
    ratios = []
    for name, size, v, t, h, _, _ in cases(flt, sizes):
        ours = [_cpu_ours(v, t, h) for _ in range(runs)]
        peer = [_cpu_tetgen(v, t, h) for _ in range(runs)]
        a = ours[0][0] / min(r[2] for r in ours)
        b = peer[0][0] / min(r[2] for r in peer)
        wall = (ours[0][0] / min(r[1] for r in ours)) / (peer[0][0] / min(r[1] for r in peer))
        ratios.append(a / b)
        print(f"{name + '/' + size:22s} {ours[0][0]:7d} {a / 1e3:7.1f} {peer[0][0]:7d} {b / 1e3:7.1f} "
              f"{a / b:6.2f} {wall:6.2f}", flush=True)
    if ratios:
        print(f"tets/s ours / tetgen (CPU): median {np.median(ratios):.2f}, min {min(ratios):.2f}, "
              f"max {max(ratios):.2f}")


def main():
    flt = next((a for a in sys.argv[1:] if not a.startswith("--")), "")
    sizes = ("coarse", "fine", "ours")
    for a in sys.argv[1:]:
        if a.startswith("--sizes="):
            sizes = tuple(a.split("=", 1)[1].split(","))
    for a in sys.argv[1:]:
        if a.startswith("--speed"):
            speed(flt, sizes, int(a.split("=", 1)[1]) if "=" in a else 3)
            return
    if gmsh is not None:
        gmsh.initialize(readConfigFiles=False)
        gmsh.option.setNumber("General.Terminal", 0)
    print(f"  {'mesher':7s} {'tets':>7s} {'ktet/s':>7s} {'mindih':>6s} {'<10%':>6s} {'max r/e':>9s} {'uncov':>5s} "
          f"{'out':>5s} {'failed':>6s} {'flat':>5s} {'inv':>5s} {'vol err %':>9s} {'<5new':>5s} {'forced':>6s}")
    summary = []
    for name, size, v, t, h, cad_vol, surf_vol in cases(flt, sizes):
        diag = float(np.linalg.norm(v.max(0) - v.min(0)))
        print(f"{name}/{size}: {len(t)} triangles, h {h:.4g}, enclosed volume {surf_vol:.8g} (CAD {cad_vol:.8g})",
              flush=True)
        res = {}
        try:
            p, tets, dt, stats = run_ours(v, t, h)
            s = tet_stats(p, tets, t, diag, len(v))
            res["ours"] = (s, dt)
            print(row("ours", s, dt, surf_vol, stats["faces_failed"]), flush=True)
        except Exception as e:  # report and go on
            print(f"  ours    raised {type(e).__name__}: {e}")
        if tetgen is not None:
            try:
                p, tets, dt = run_tetgen(v, t, h)
                s = tet_stats(p, tets, t, diag, len(v))
                res["tetgen"] = (s, dt)
                print(row("tetgen", s, dt, surf_vol), flush=True)
            except Exception as e:
                print(f"  tetgen  raised {type(e).__name__}: {e}")
        if gmsh is not None:
            try:
                p, tets, dt = run_gmsh(v, t, h)
                s = tet_stats(p, tets, t, diag, len(v))
                res["gmsh"] = (s, dt)
                print(row("gmsh", s, dt, surf_vol), flush=True)
            except Exception as e:
                print(f"  gmsh    raised {type(e).__name__}: {e}")
        summary.append((name, size, res))
    print()
    print("SUMMARY (tets/s ratio ours / peer; worst dihedral; cases with uncovered triangles)")
    for peer in ("tetgen", "gmsh"):
        ratios = [(r["ours"][0]["tets"] / r["ours"][1]) / (r[peer][0]["tets"] / r[peer][1])
                  for _, _, r in summary if "ours" in r and peer in r and r["ours"][0].get("tets")]
        if ratios:
            print(f"  tets/s ours / {peer}: median {np.median(ratios):.2f}, min {min(ratios):.2f}, max {max(ratios):.2f}")
    for m in ("ours", "tetgen", "gmsh"):
        ss = [r[m][0] for _, _, r in summary if m in r and r[m][0].get("tets")]
        if ss:
            print(f"  {m:6s}: worst dihedral {min(s['min_dih'] for s in ss):.2f}, cases with uncovered "
                  f"{sum(s['uncovered'] > 0 for s in ss)} of {len(ss)} (total {sum(s['uncovered'] for s in ss)}), "
                  f"flat {sum(s['flat'] for s in ss)}, tets outside {sum(s['outside'] for s in ss)}, "
                  f"tets under 5 deg with a non-input vertex {sum(s['thin_free'] for s in ss)} "
                  f"(forced by a degenerate boundary triangle {sum(s['thin_forced'] for s in ss)}, "
                  f"unforced {sum(s['thin_free'] - s['thin_forced'] for s in ss)}; cases with an unforced one "
                  f"{sum(s['thin_free'] > s['thin_forced'] for s in ss)})")
    if gmsh is not None:
        gmsh.finalize()


if __name__ == "__main__":
    main()
