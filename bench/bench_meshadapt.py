"""MeshAdapt benchmark: tessara_mesher against Gmsh's MeshAdapt (algorithm 1)
on the corpus of bench_meshadapt.hpp, plus the 1 -> 2 thread speed-up of
meshadapt_faces_parallel (each thread count in its own process).

    PYTHONPATH=<build dir> python3 bench/bench_meshadapt.py

Gmsh (PyPI ``gmsh``) is only needed here, as a black box; the comparison is
skipped when it is not installed. Gmsh's MeshAdapt ignores the anisotropic
tensor field of the square cases, so those rows also show Gmsh's BAMG. Quality is the fraction of edges whose
metric length over the target (the ratio MeshAdapt drives) lies in
[0.7, 1.4], over all edges of each mesh.
"""

import math
import os
import subprocess
import sys
import time

import tessara_mesher as tm


def grid_field(box, n, target, e, f, g):
    u0, u1, v0, v1 = box
    th = []
    for j in range(n):
        for i in range(n):
            u = u0 + (u1 - u0) * i / (n - 1)
            v = v0 + (v1 - v0) * j / (n - 1)
            th.append(target(u, v))
    k = n * n
    return {"nu": n, "nv": n, "u_min": u0, "u_max": u1, "v_min": v0, "v_max": v1,
            "target_h": th, "metric_e": [e] * k, "metric_f": [f] * k, "metric_g": [g] * k}


def square_case(s):
    eu, ev = 5.0 * s, s
    nu, nv = math.ceil(10 * eu), math.ceil(10 * ev)
    b = [[10.0 * i / nu, 0.0] for i in range(nu)]
    b += [[10.0, 10.0 * j / nv] for j in range(nv)]
    b += [[10.0 * i / nu, 10.0] for i in range(nu, 0, -1)]
    b += [[0.0, 10.0 * j / nv] for j in range(nv, 0, -1)]
    sf = grid_field((0, 10, 0, 10), 3, lambda u, v: 1.0, eu * eu, 0.0, ev * ev)
    return f"square s={s}", b, sf, (eu * eu, 0.0, ev * ev), lambda u, v: 1.0


def flower_case(h0):
    b = []
    for i in range(400):
        t = 2 * math.pi * i / 400
        r = 1 + 0.25 * math.sin(5 * t)
        b.append([r * math.cos(t), r * math.sin(t)])
    target = lambda u, v: h0 * (1 + 19 * (u + 1.3) / 2.6)  # noqa: E731
    sf = grid_field((-1.3, 1.3, -1.3, 1.3), 21, target, 1.0, 0.0, 1.0)
    return f"flower h0={h0}", b, sf, (1.0, 0.0, 1.0), target


def edge_ratios(verts, tris, metric, target):
    e, f, g = metric
    edges = set()
    for t in tris:
        for i in range(3):
            a, b = t[i], t[(i + 1) % 3]
            edges.add((min(a, b), max(a, b)))
    out = []
    for a, b in edges:
        (pu, pv), (qu, qv) = verts[a][:2], verts[b][:2]
        du, dv = qu - pu, qv - pv
        r2 = e * du * du + 2 * f * du * dv + g * dv * dv
        out.append(math.sqrt(max(r2, 0.0)) / target((pu + qu) / 2, (pv + qv) / 2))
    return out


def fraction_good(ratios):
    return sum(0.7 <= r <= 1.4 for r in ratios) / max(len(ratios), 1)


def run_tessara(case):
    name, b, sf, metric, target = case
    best = math.inf
    for _ in range(3):
        t0 = time.perf_counter()
        verts, tris = tm.meshadapt_face(b, sf, 10)
        best = min(best, time.perf_counter() - t0)
    return best, len(tris), fraction_good(edge_ratios(verts, tris, metric, target))


def run_gmsh(case, algorithm=1):
    import gmsh

    name, b, sf, (e, f, g), target = case
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("Mesh.Algorithm", algorithm)
        gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
        gmsh.model.add(name)
        pts = [gmsh.model.geo.addPoint(u, v, 0) for u, v in b]
        lines = [gmsh.model.geo.addLine(pts[i], pts[(i + 1) % len(pts)]) for i in range(len(pts))]
        gmsh.model.geo.addPlaneSurface([gmsh.model.geo.addCurveLoop(lines)])
        gmsh.model.geo.synchronize()
        if e == g and f == 0.0:
            # Isotropic: the target scaled by the metric's stretch.
            fld = gmsh.model.mesh.field.add("MathEval")
            h0 = target(-1.3, 0.0)
            gmsh.model.mesh.field.setString(fld, "F", f"{h0 / math.sqrt(e)}*(1+19*(x+1.3)/2.6)")
        else:
            # Anisotropic: a tensor view M / h^2 on one quad over the box.
            view = gmsh.view.add("metric")
            box = [(0, 0), (10, 0), (10, 10), (0, 10)]
            data = [p[0] for p in box] + [p[1] for p in box] + [0.0] * 4
            for u, v in box:
                h = target(u, v)
                data += [e / h**2, f / h**2, 0, f / h**2, g / h**2, 0, 0, 0, 1]
            gmsh.view.addListData(view, "TQ", 1, data)
            fld = gmsh.model.mesh.field.add("PostView")
            gmsh.model.mesh.field.setNumber(fld, "ViewTag", view)
        gmsh.model.mesh.field.setAsBackgroundMesh(fld)
        t0 = time.perf_counter()
        gmsh.model.mesh.generate(2)
        elapsed = time.perf_counter() - t0
        tags, coords, _ = gmsh.model.mesh.getNodes()
        index = {int(t): i for i, t in enumerate(tags)}
        verts = [[coords[3 * i], coords[3 * i + 1]] for i in range(len(tags))]
        types, _, nodes = gmsh.model.mesh.getElements(2)
        tris = []
        for ty, nd in zip(types, nodes):
            if ty == 2:
                tris += [[index[int(nd[k])], index[int(nd[k + 1])], index[int(nd[k + 2])]] for k in range(0, len(nd), 3)]
        return elapsed, len(tris), fraction_good(edge_ratios(verts, tris, (e, f, g), target))
    finally:
        gmsh.finalize()


def parallel_child(threads):
    # Runs in its own process so the pool gets this thread count.
    tm.set_thread_count(threads)
    faces = [(c[1], c[2]) for c in [flower_case(0.01), square_case(1)] * 8]
    tm.meshadapt_faces_parallel(faces[:2], 2)  # warm-up
    best = math.inf
    for _ in range(3):
        t0 = time.perf_counter()
        tm.meshadapt_faces_parallel(faces, 10)
        best = min(best, time.perf_counter() - t0)
    print(best)


def _busy(n):
    s = 0
    for i in range(n):
        s += i
    return s


def machine_speedup():
    # Control: what two independent busy processes get from this machine right
    # now. On a shared box this, not the mesher, often bounds the speed-up.
    import multiprocessing

    n = 5_000_000
    t0 = time.perf_counter()
    _busy(n)
    one = time.perf_counter() - t0
    with multiprocessing.Pool(2) as pool:
        t0 = time.perf_counter()
        pool.map(_busy, [n, n])
        two = time.perf_counter() - t0
    return 2 * one / two


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--parallel-child":
        parallel_child(int(sys.argv[2]))
        return
    try:
        import gmsh  # noqa: F401
        have_gmsh = True
    except ImportError:
        have_gmsh = False
        print("gmsh not installed: comparison skipped")
    cases = [square_case(s) for s in (1, 2, 4)] + [flower_case(h) for h in (0.02, 0.01, 0.005)]
    print(f"{'case':18s} {'tessara ms':>10s} {'tris':>7s} {'us/tri':>7s} {'in[.7,1.4]':>10s}"
          + (f" | {'gmsh ms':>9s} {'tris':>7s} {'in[.7,1.4]':>10s}" if have_gmsh else ""))
    for case in cases:
        t, n, q = run_tessara(case)
        line = f"{case[0]:18s} {t * 1e3:10.1f} {n:7d} {t / max(n, 1) * 1e6:7.1f} {q:10.3f}"
        if have_gmsh:
            gt, gn, gq = run_gmsh(case)
            line += f" | {gt * 1e3:9.1f} {gn:7d} {gq:10.3f}"
            if case[3][0] != case[3][2]:
                # Gmsh's MeshAdapt does not follow a tensor background field;
                # its BAMG algorithm (7) does, so show that too.
                bt, bn, bq = run_gmsh(case, 7)
                line += f" | bamg {bt * 1e3:9.1f} {bn:7d} {bq:10.3f}"
        print(line, flush=True)

    times = {}
    for threads in (1, 2):
        out = subprocess.run([sys.executable, __file__, "--parallel-child", str(threads)], check=True,
                             capture_output=True, text=True, env=dict(os.environ))
        times[threads] = float(out.stdout.strip().splitlines()[-1])
    print(f"meshadapt_faces_parallel, 16 faces: 1 thread {times[1] * 1e3:.0f} ms, "
          f"2 threads {times[2] * 1e3:.0f} ms, speed-up {times[1] / times[2]:.2f}x "
          f"(control: two busy processes get {machine_speedup():.2f}x on this machine now)")


if __name__ == "__main__":
    main()
