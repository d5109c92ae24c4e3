"""Mesh a small sample part given as UV wires and print what came out.

The part: a plate with two holes (planar) and a cylinder-like face whose
wire runs along its seam twice, plus a unit square and a disc with a hole.
Every face is meshed in the three modes, serially with ``mesh_face`` and in
parallel with both schedulers. The table lists, per mode and method, the
number of faces, triangles, the smallest triangle angle on the surface (the
cylinder's UV mesh is mapped to 3-D first) and the wall time.

With matplotlib installed, PNG pictures of the UV meshes are written to the
directory given as the first argument (default ``demo_out``).
"""

import math
import os
import sys
import time

import tessara_mesher as tm

RADIUS = 1.5      # cylinder radius
HEIGHT = 3.0      # cylinder height


def polyline(a, b, n):
    return [[a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n] for k in range(n + 1)]


def closed_wire(points, first_id, clockwise=False):
    pts = list(reversed(points)) if clockwise else points
    return [tm.EdgeInput(first_id + k, [pts[k], pts[(k + 1) % len(pts)]]) for k in range(len(pts))]


def circle(cx, cy, r, n):
    return [[cx + r * math.cos(2 * math.pi * k / n), cy + r * math.sin(2 * math.pi * k / n)] for k in range(n)]


def size_field(u_range, v_range, target, metric=(1.0, 0.0, 1.0), n=5):
    """A size field dictionary: target length varying along u, constant metric."""
    (u0, u1), (v0, v1) = u_range, v_range
    nodes = n * n
    target_h = [target * (1.0 + 1.5 * (i % n) / (n - 1)) for i in range(nodes)]
    return {"nu": n, "nv": n, "u_min": u0, "u_max": u1, "v_min": v0, "v_max": v1, "target_h": target_h,
            "metric_e": [metric[0]] * nodes, "metric_f": [metric[1]] * nodes, "metric_g": [metric[2]] * nodes}


def part():
    """(name, FaceInput builder taking a mode key, UV -> 3-D map)."""
    plate_outer = [[0, 0], [4, 0], [4, 2.5], [0, 2.5]]
    plate_edges = [tm.EdgeInput(k, polyline(plate_outer[k], plate_outer[(k + 1) % 4], 8)) for k in range(4)]
    plate_holes = [closed_wire(circle(1.0, 1.25, 0.5, 20), 100, clockwise=True),
                   closed_wire(circle(2.9, 1.25, 0.6, 24), 200, clockwise=True)]

    two_pi = 2 * math.pi
    seam = tm.EdgeInput(11, polyline([two_pi, 0], [two_pi, HEIGHT], 6))
    cylinder_edges = [
        tm.EdgeInput(10, polyline([0, 0], [two_pi, 0], 32)),                            # bottom circle
        seam,                                                                       # seam, u = 2 pi side
        tm.EdgeInput(12, polyline([two_pi, HEIGHT], [0, HEIGHT], 32)),              # top circle
        tm.EdgeInput(11, polyline([0, 0], [0, HEIGHT], 6), reversed=True),          # seam again, u = 0
    ]

    square_edges = [tm.EdgeInput(k, e) for k, e in enumerate(
        [[[0, 0], [1, 0]], [[1, 0], [1, 1]], [[1, 1], [0, 1]], [[0, 1], [0, 0]]])]
    disc_outer = closed_wire(circle(0, 0, 1.0, 40), 300)
    disc_hole = [closed_wire(circle(0, 0, 0.35, 16), 400, clockwise=True)]

    modes = {
        "plate": {"coarse": "coarse", "fine": ("fine", 0.25),
                  "adaptive": ("adaptive", size_field((0, 4), (0, 2.5), 0.15))},
        "cylinder": {"coarse": "coarse", "fine": ("fine", 0.25),
                     # u is an angle: a UV step du is RADIUS * du long on the surface
                     "adaptive": ("adaptive", size_field((0, two_pi), (0, HEIGHT), 0.2, (RADIUS ** 2, 0.0, 1.0)))},
        "square": {"coarse": "coarse", "fine": ("fine", 0.1), "adaptive": ("adaptive", size_field((0, 1), (0, 1), 0.06))},
        "disc": {"coarse": "coarse", "fine": ("fine", 0.15),
                 "adaptive": ("adaptive", size_field((-1, 1), (-1, 1), 0.08))},
    }
    flat = lambda u, v: (u, v, 0.0)
    rolled = lambda u, v: (RADIUS * math.cos(u), RADIUS * math.sin(u), v)
    specs = [("plate", plate_edges, plate_holes, flat), ("cylinder", cylinder_edges, [], rolled),
             ("square", square_edges, [], flat), ("disc", disc_outer, disc_hole, flat)]
    return [(name, (lambda mode, i=i, e=e, h=h, name=name: tm.FaceInput(i, e, holes=h, is_planar=m is flat,
                                                                         mode=modes[name][mode])), m)
            for i, (name, e, h, m) in enumerate(specs)]


def wire_points(edges):
    """The face's wire points in the mesher's numbering (shared ends once)."""
    out = []
    for e in edges:
        pts = list(reversed(e.uv_points)) if e.reversed else e.uv_points
        for k, p in enumerate(pts):
            if k == 0 and out and abs(out[-1][0] - p[0]) < 1e-12 and abs(out[-1][1] - p[1]) < 1e-12:
                continue
            out.append(p)
    if len(out) >= 2 and abs(out[-1][0] - out[0][0]) < 1e-12 and abs(out[-1][1] - out[0][1]) < 1e-12:
        out.pop()
    return out


def uv_points_of(face, out):
    pts = wire_points(face.boundary_edges)
    for hole in face.holes:
        pts += wire_points(hole)
    return pts + out.interior_uv_vertices


def smallest_angle(points3, triangles):
    best = 180.0
    for t in triangles:
        p = [points3[i] for i in t]
        for k in range(3):
            a, b, c = p[k], p[(k + 1) % 3], p[(k + 2) % 3]
            ab = [b[j] - a[j] for j in range(3)]
            ac = [c[j] - a[j] for j in range(3)]
            nab, nac = math.sqrt(sum(x * x for x in ab)), math.sqrt(sum(x * x for x in ac))
            if nab == 0 or nac == 0:
                return 0.0
            cosine = max(-1.0, min(1.0, sum(x * y for x, y in zip(ab, ac)) / (nab * nac)))
            best = min(best, math.degrees(math.acos(cosine)))
    return best


def save_pictures(directory, results):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\n(matplotlib is not installed: no pictures written)")
        return
    os.makedirs(directory, exist_ok=True)
    for (name, mode), (face, out) in results.items():
        pts = uv_points_of(face, out)
        fig, ax = plt.subplots(figsize=(6, 4))
        ax.triplot([p[0] for p in pts], [p[1] for p in pts], out.triangles, lw=0.5)
        ax.set_aspect("equal")
        ax.set_title(f"{name} ({mode}): {len(out.triangles)} triangles")
        path = os.path.join(directory, f"{name}_{mode}.png")
        fig.savefig(path, dpi=120)
        plt.close(fig)
    print(f"\npictures of the UV meshes written to {directory}/")


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "demo_out"
    faces = part()
    methods = [("mesh_face loop", lambda fs: [tm.mesh_face(f) for f in fs]),
               ("mesh_faces_parallel", tm.mesh_faces_parallel),
               ("mesh_faces_dag", tm.mesh_faces_dag)]
    print(f"{'mode':<9} {'method':<20} {'faces':>5} {'triangles':>9} {'min angle':>10} {'time ms':>8}")
    pictures = {}
    for mode in ("coarse", "fine", "adaptive"):
        inputs = [build(mode) for _, build, _ in faces]
        for method, run in methods:
            start = time.perf_counter()
            outputs = run(inputs)
            elapsed = (time.perf_counter() - start) * 1e3
            angle = 180.0
            for (name, _, to3d), face, out in zip(faces, inputs, outputs):
                pts3 = [to3d(u, v) for u, v in uv_points_of(face, out)]
                angle = min(angle, smallest_angle(pts3, out.triangles))
                pictures[(name, mode)] = (face, out)
            triangles = sum(len(o.triangles) for o in outputs)
            print(f"{mode:<9} {method:<20} {len(outputs):>5} {triangles:>9} {angle:>9.1f}\u00b0 {elapsed:>8.1f}")
    print("\nper face (serial):")
    for (name, mode), (_, out) in sorted(pictures.items()):
        print(f"  {name:<9} {mode:<9} {len(out.triangles):>6} triangles, "
              f"{out.num_boundary_vertices} wire points, {len(out.interior_uv_vertices)} inner points")
    save_pictures(out_dir, pictures)


if __name__ == "__main__":
    main()
