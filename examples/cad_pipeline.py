"""A CAD user's whole pipeline on the corpus solids, end to end.

For every solid of the CAD corpus (tests/data/cad_faces.json.gz holds its faces'
UV wires, sampled from one 1-D mesh of the model's edges, so neighbouring faces
share their edge points):

  1. mesh every face with tessara_mesher, in "adaptive" mode (the surface metric
     as size field) and in "fine" mode (t per face such that no wire segment is
     longer than 1.4 t, so the split rule has nothing to add on the wires);
  2. map the UV vertices to 3-D through the CAD kernel's surface evaluation;
  3. weld the faces (merge_vertices_with_remap + remap_tris, the two halves of
     merge_vertices, kept apart so that triangles stay grouped by face): seam
     copies and pole points become one vertex, triangles collapsed at a pole drop;
  4. orient the windings per solid with fix_normals_bfs;
  5. fill the closed surface with tetrahedra (mesh_volume).

Printed per solid and mode: faces, triangles, open edges, T-junctions (vertices
lying inside another face's boundary segment), non-manifold edges, badly wound
edges, unused vertices, the enclosed volume and the tetrahedra's volume against
the CAD volume, and faces_failed. Nothing is closed or repaired on the way.

Needs the CAD kernel (Gmsh with OpenCASCADE; `pip install .[bench]`) and the
module:
    PYTHONPATH=<build dir> python examples/cad_pipeline.py [solid filter] [--no-volume]
"""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench", "corpus"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

try:
    import gmsh  # noqa: F401
except ImportError:
    sys.exit("cad_pipeline.py needs the CAD kernel: Gmsh with OpenCASCADE (pip install gmsh, "
             "or pip install .[bench]); it is not a dependency of tessara_mesher")

import numpy as np  # noqa: E402

import cad_corpus as cc  # noqa: E402
import make_cad_corpus as mcc  # noqa: E402
import tessara_mesher as tm  # noqa: E402

MODES = ("adaptive", "fine")


def mesh_solid(name, records, mode):
    """Mesh, lift, weld and orient one solid; returns (vertices, {face: tris}, info)."""
    verts, face_tris, info = [], {}, {"faces": len(records), "failed_faces": 0, "mesh_time": 0.0}
    base = 0
    for r in records:
        try:
            t0 = time.perf_counter()
            out = tm.mesh_face(cc.face_input(r, mode))
            info["mesh_time"] += time.perf_counter() - t0
        except Exception as e:  # a face the mesher refuses is reported, not hidden
            info["failed_faces"] += 1
            print(f"    face {r['face']}: {type(e).__name__}: {e}")
            continue
        uv = cc.output_points(r, out)
        xyz = np.asarray(gmsh.model.getValue(2, r["face"], uv.ravel().tolist())).reshape(-1, 3)
        verts.append(xyz)
        face_tris[r["face"]] = (np.asarray(out.triangles, dtype=np.int64).reshape(-1, 3) + base)
        base += len(xyz)
    allv = np.concatenate(verts) if verts else np.zeros((0, 3))
    welded, remap = tm.merge_vertices_with_remap(allv.tolist())
    welded = np.asarray(welded, dtype=np.float64).reshape(-1, 3)
    dropped = 0
    grouped = {}
    for f, t in face_tris.items():
        new = tm.remap_tris(t.tolist(), remap)
        dropped += len(t) - len(new)
        grouped[int(f)] = new
    oriented = tm.fix_normals_bfs(welded.tolist(), {0: grouped})[0]
    info["dropped_at_weld"] = dropped
    return welded, {int(f): np.asarray(t, dtype=np.int64).reshape(-1, 3) for f, t in oriented.items()}, info


def t_junctions(v, open_edges, tol):
    """Vertices lying strictly inside an open edge (within tol of the segment)."""
    count = 0
    for a, b in open_edges:
        p, q = v[a], v[b]
        d = q - p
        L2 = float(d @ d)
        if L2 == 0:
            continue
        lo, hi = np.minimum(p, q) - tol, np.maximum(p, q) + tol
        near = np.nonzero(np.all((v >= lo) & (v <= hi), axis=1))[0]
        for k in near:
            if k == a or k == b:
                continue
            s = float((v[k] - p) @ d) / L2
            if 0 < s < 1 and np.linalg.norm(p + s * d - v[k]) < tol:
                count += 1
    return count


def surface_report(v, tris):
    t = np.concatenate(list(tris.values())) if tris else np.zeros((0, 3), dtype=np.int64)
    e = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    key = np.sort(e, axis=1)
    uniq, inv, counts = np.unique(key, axis=0, return_inverse=True, return_counts=True)
    open_edges = uniq[counts == 1]
    # badly wound: an edge of two triangles that run along it the same way
    directed, dcounts = np.unique(e, axis=0, return_counts=True)
    bad = int((dcounts > 1).sum())
    used = np.zeros(len(v), dtype=bool)
    used[t.ravel()] = True
    diag = float(np.linalg.norm(v.max(0) - v.min(0))) if len(v) else 0.0
    return {
        "triangles": len(t), "open": len(open_edges), "non_manifold": int((counts > 2).sum()),
        "bad_winding": bad, "unused": int((~used).sum()),
        "t_junctions": t_junctions(v, open_edges.tolist(), 1e-7 * diag),
        "volume": cc.enclosed_volume(v, t) if len(t) else 0.0, "tris": t,
    }


def compact(v, t):
    used = np.unique(t)
    new = -np.ones(len(v), dtype=np.int64)
    new[used] = np.arange(len(used))
    return v[used], new[t]


def run(name, mode, records, with_volume=True):
    v, tris, info = mesh_solid(name, records, mode)
    rep = surface_report(v, tris)
    cad_vol = mcc.cad_volume()
    line = (f"{name:14s} {mode:8s} {info['faces']:5d} {rep['triangles']:7d} {rep['open']:5d} {rep['t_junctions']:5d} "
            f"{rep['non_manifold']:5d} {rep['bad_winding']:5d} {rep['unused']:6d} {info['dropped_at_weld']:5d} "
            f"{100 * (rep['volume'] - cad_vol) / cad_vol:+8.3f}")
    watertight = rep["open"] == 0 and rep["non_manifold"] == 0 and rep["bad_winding"] == 0
    if with_volume and watertight and rep["volume"] > 0:
        pv, pt = compact(v, rep["tris"])
        h = float(np.median([r["h"] for r in records]))
        t0 = time.perf_counter()
        try:
            out = tm.mesh_volume(tm.VolumeInput(pv.tolist(), pt.tolist(), h))
            dt = time.perf_counter() - t0
            p = np.concatenate([pv, np.asarray(out.interior_vertices, dtype=np.float64).reshape(-1, 3)])
            vol = float(np.abs(cc.tet_volumes(p, out.tetrahedra)).sum())
            line += (f" {len(out.tetrahedra):7d} {100 * (vol - cad_vol) / cad_vol:+8.3f} "
                     f"{out.boundary_recovery_stats['faces_failed']:6d} {dt:6.2f}")
        except Exception as e:
            line += f"  mesh_volume raised {type(e).__name__}: {e}"
    elif with_volume:
        line += "  (not closed: no volume)"
    print(line, flush=True)
    return v, rep, watertight


def solids_with_records(flt=""):
    faces = cc.load_faces()
    for name in mcc.solid_names():
        if flt not in name:
            continue
        records = [r for r in faces if r["model"] == name]
        mcc.build_model(name)
        kinds = {f: mcc.surface_kind(f) for _, f in gmsh.model.getEntities(2)}
        if any(kinds.get(r["face"]) != r["surface"] for r in records):
            raise RuntimeError(f"{name}: the rebuilt model does not match the corpus (kernel version?)")
        yield name, records


def ours_surfaces():
    """Solid-corpus entries "<name>/ours/..." for the solids whose fine-mode face
    meshes weld into a watertight, consistently wound surface."""
    data = {}
    for name, records in solids_with_records():
        v, tris, _ = mesh_solid(name, records, "fine")
        rep = surface_report(v, tris)
        if rep["open"] or rep["non_manifold"] or rep["bad_winding"]:
            print(f"{name}: our fine surface is not closed ({rep['open']} open edges, "
                  f"{rep['non_manifold']} non-manifold); not stored")
            continue
        pv, pt = compact(v, rep["tris"])
        try:
            data.update(mcc.solid_entry(name, "ours", pv, pt, mcc.cad_volume()))
            print(f"{name}: our fine surface stored ({len(pt)} triangles)")
        except RuntimeError as e:
            print(f"{name}: our fine surface rejected: {e}")
    return data


def main():
    flt = next((a for a in sys.argv[1:] if not a.startswith("--")), "")
    with_volume = "--no-volume" not in sys.argv
    print(f"{'solid':14s} {'mode':8s} {'faces':>5s} {'tris':>7s} {'open':>5s} {'T-jn':>5s} {'nonmf':>5s} "
          f"{'wound':>5s} {'unused':>6s} {'drop':>5s} {'surfV%':>8s}"
          + (f" {'tets':>7s} {'tetV%':>8s} {'failed':>6s} {'vol s':>6s}" if with_volume else ""))
    for name, records in solids_with_records(flt):
        for mode in MODES:
            run(name, mode, records, with_volume)
    print("\ncolumns: open = edges of one triangle; T-jn = vertices inside another face's open edge; nonmf = edges of"
          " more than two triangles; wound = edges two triangles run the same way after fix_normals_bfs; unused ="
          " welded vertices no triangle uses; drop = triangles collapsed by the weld (poles); surfV% / tetV% ="
          " enclosed / tetrahedra volume against the CAD volume; failed = faces_failed of mesh_volume")
    gmsh.finalize()


if __name__ == "__main__":
    main()
