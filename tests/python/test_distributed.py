"""mesh_faces_distributed / mesh_volumes_distributed on a local Dask cluster
with two worker processes."""

import numpy as np
import pytest

import tessara_mesher as tm
from conftest import circle_points, polygon_edges, square_face

pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
from tessara_mesher_tools import FaceSpec, VolumeSpec, face_points, mesh_volume_spec  # noqa: E402
from tessara_mesher_tools.distributed import mesh_faces_distributed, mesh_volumes_distributed  # noqa: E402


def size_field(h):
    return {"nu": 3, "nv": 3, "u_min": 0.0, "u_max": 2.0, "v_min": 0.0, "v_max": 2.0,
            "target_h": [h * (1 + k % 3) for k in range(9)], "metric_e": [1.0] * 9, "metric_f": [0.0] * 9,
            "metric_g": [2.0] * 9}


def faces():
    out = []
    for k in range(14):
        mode = ["coarse", ("fine", 0.15), ("adaptive", size_field(0.1)), "fine"][k % 4]
        if k % 3 == 0:
            hole = polygon_edges(circle_points(0.9, 0.9, 0.3, 12, clockwise=True), first_id=50)
            out.append(square_face(face_id=k, size=1.8, per_edge=3, mode=mode, holes=[hole]))
        else:
            out.append(tm.FaceInput(k, polygon_edges(circle_points(1, 1, 0.5 + 0.1 * k, 10 + k)), mode=mode))
    return out


def spec(face):
    mode = face.mode
    return FaceSpec.from_input(face, size_field=size_field(0.1) if mode == "adaptive" else None)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, env={"TESSARA_NUM_THREADS": "1"}) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def test_results_equal_mesh_faces_parallel_in_input_order(client):
    inputs = faces()
    expected = tm.mesh_faces_parallel(inputs)
    results = mesh_faces_distributed(client, [spec(f) for f in inputs], chunk_size=3)
    assert [r.face_id for r in results] == [f.face_id for f in inputs]
    for face, out, res in zip(inputs, expected, results):
        assert res.num_boundary_vertices == out.num_boundary_vertices
        assert np.array_equal(res.triangles, np.asarray(out.triangles).reshape(-1, 3))
        assert np.array_equal(res.uv, face_points(face, out))
    assert mesh_faces_distributed(client, []) == []


def test_failures_are_reported_like_the_batch_scheduler(client):
    # Two failing faces; the batch scheduler names the costlier one.
    bad_small = tm.FaceInput(90, [tm.EdgeInput(0, [[0, 0]])])
    bad_big = tm.FaceInput(91, polygon_edges([[0, 0], [1, 0], [1, 1]], per_edge=20) + [tm.EdgeInput(9, [[5, 5]])],
                           mode="fine")
    inputs = [faces()[1], bad_small, faces()[2], bad_big]
    with pytest.raises(ValueError) as batch:
        tm.mesh_faces_parallel(inputs)
    specs = [spec(f) for f in inputs]
    with pytest.raises(ValueError) as dist:
        mesh_faces_distributed(client, specs, chunk_size=2)
    assert str(dist.value) == str(batch.value) and "boundary_edges[3]" in str(dist.value)

    mixed = mesh_faces_distributed(client, specs, chunk_size=2, errors="return")
    assert [type(r).__name__ for r in mixed] == ["FaceResult", "ValueError", "FaceResult", "ValueError"]
    assert "got 1" in str(mixed[1])
    with pytest.raises(TypeError, match="specs\\[0\\]"):
        mesh_faces_distributed(client, inputs)


def test_volumes(client):
    cube = [[x, y, z] for x in (0.0, 1.0) for y in (0.0, 1.0) for z in (0.0, 1.0)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    tris = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    specs = [VolumeSpec(np.asarray(cube) * s, tris, 0.3 * s) for s in (1.0, 2.0, 0.5)]
    results = mesh_volumes_distributed(client, specs)
    assert all(r.equals(mesh_volume_spec(s)) for r, s in zip(results, specs))
    broken = VolumeSpec([[0, 0, 0]], [[0, 0, 0]], 1.0)
    with pytest.raises(ValueError, match="invalid input"):
        mesh_volumes_distributed(client, [specs[0], broken])
