"""mesh_faces_parallel, mesh_faces_dag and the process-wide thread pool.

Pool rules are checked in fresh interpreters: the pool is created once per
process, so each scenario needs its own process."""

import os
import textwrap

import pytest

import tessara_mesher as tm
from conftest import circle_points, polygon_edges, run_fresh, square_face

SCHEDULERS = [tm.mesh_faces_parallel, tm.mesh_faces_dag]
ids = ["batch", "dag"]


def mixed_faces():
    faces = []
    for k in range(9):
        mode = [None, "fine", ("fine", 0.3), "adaptive"][k % 4]
        if k % 3 == 0:
            edges = polygon_edges(circle_points(0, 0, 1.0 + k * 0.2, 8 + 4 * k))
            faces.append(tm.FaceInput(100 + k, edges, mode=mode))
        else:
            faces.append(square_face(face_id=100 + k, size=1.0 + k * 0.3, per_edge=1 + k, mode=mode))
    return faces


def summary(out):
    return (out.face_id, out.num_boundary_vertices, out.triangles, out.interior_uv_vertices)


@pytest.mark.parametrize("schedule", SCHEDULERS, ids=ids)
def test_results_line_up_with_inputs_and_match_mesh_face(schedule):
    faces = mixed_faces()
    serial = [summary(tm.mesh_face(f)) for f in faces]
    got = [summary(o) for o in schedule(faces)]
    assert got == serial
    assert schedule(tuple(faces[:1])) and schedule([]) == []


def failing(face_id, target, points_per_side):
    return square_face(face_id=face_id, per_edge=points_per_side, mode=("fine", target))


# five faces, the third and fifth fail (a negative target names itself in the
# message); the batch reports the failing face with the larger cost estimate
# (the earlier on a tie), the DAG always the first in input order.
@pytest.mark.parametrize("third_points, fifth_points, batch_reports", [
    (4, 4, -3), (2, 4, -5), (4, 2, -3),
], ids=["tie", "fifth-costs-more", "third-costs-more"])
def test_error_choice(third_points, fifth_points, batch_reports):
    faces = [square_face(1), square_face(2), failing(3, -3, third_points), square_face(4),
             failing(5, -5, fifth_points)]
    message = "invalid input: target_edge_length must be positive, got {}"
    with pytest.raises(ValueError) as info:
        tm.mesh_faces_parallel(faces)
    assert str(info.value) == message.format(batch_reports)
    with pytest.raises(ValueError) as info:
        tm.mesh_faces_dag(faces)
    assert str(info.value) == message.format(-3)


@pytest.mark.parametrize("schedule", SCHEDULERS, ids=ids)
def test_single_face_errors_and_bad_items(schedule):
    with pytest.raises(ValueError, match="^invalid input: boundary_edges must not be empty$"):
        schedule([tm.FaceInput(1, [])])
    with pytest.raises(TypeError, match="^argument 'inputs': 'NoneType' object cannot be converted to 'FaceInput'$"):
        schedule([square_face(), None])
    with pytest.raises(TypeError, match="^argument 'inputs': 'str' object cannot be converted to 'Sequence'$"):
        schedule("faces")


def pool_scenario(body, env=None):
    return run_fresh("import tessara_mesher as tm\n" + textwrap.dedent(body), env)


def test_set_thread_count_once_per_process():
    out = pool_scenario("""
        print(tm.set_thread_count(2))
        try:
            tm.set_thread_count(2)
        except RuntimeError as e:
            print(type(e).__name__, e)
        """)
    assert out == "None\nRuntimeError The global thread pool has already been initialized.\n"


def test_absurd_thread_counts_fail_cleanly_and_leave_the_pool_uncreated():
    out = pool_scenario("""
        for n in (2**64 - 1, 2**31, 10**7):
            try:
                tm.set_thread_count(n)
            except RuntimeError as e:
                print(e)
        tm.set_thread_count(2)
        print("configured")
        """)
    assert out.splitlines() == [f"thread count {n} exceeds the pool's limit of 4096"
                                for n in (2**64 - 1, 2**31, 10**7)] + ["configured"]


@pytest.mark.parametrize("before", [
    "tm.mesh_faces_parallel([]); tm.mesh_faces_dag([])",
    "tm.mesh_faces_parallel([face]); tm.mesh_faces_dag([face])",
    "tm.mesh_face(face)",
    "exec('try: tm.mesh_faces_parallel([face, face, 5])\\nexcept TypeError: pass')",
    "exec('try: tm.set_thread_count(-1)\\nexcept OverflowError: pass')",
], ids=["empty", "single-face", "mesh_face", "bad-item", "bad-count"])
def test_calls_that_must_not_create_the_pool(before):
    out = pool_scenario(f"""
        face = tm.FaceInput(1, [tm.EdgeInput(0, [[0, 0], [1, 0], [0, 1], [0, 0]])])
        {before}
        tm.set_thread_count(3)
        print("configured")
        """)
    assert out == "configured\n"


@pytest.mark.parametrize("schedule", ["mesh_faces_dag", "mesh_faces_parallel"])
def test_scheduling_several_faces_creates_the_default_pool(schedule):
    out = pool_scenario(f"""
        face = tm.FaceInput(1, [tm.EdgeInput(0, [[0, 0], [1, 0], [0, 1], [0, 0]])])
        assert len(tm.{schedule}([face, face, face])) == 3
        try:
            tm.set_thread_count(4)
        except RuntimeError as e:
            print(e)
        """)
    assert out == "The global thread pool has already been initialized.\n"


@pytest.mark.parametrize("n, env", [(0, {}), (1, {}), (0, {"TESSARA_NUM_THREADS": "1"}), (5, {})])
def test_any_pool_size_meshes_the_same(n, env):
    out = pool_scenario(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from conftest import square_face
        tm.set_thread_count({n})
        faces = [square_face(i, per_edge=1 + i % 4, mode=("fine", 0.4)) for i in range(12)]
        serial = [tm.mesh_face(f).triangles for f in faces]
        assert [o.triangles for o in tm.mesh_faces_parallel(faces)] == serial
        assert [o.triangles for o in tm.mesh_faces_dag(faces)] == serial
        print("ok")
        """, env)
    assert out == "ok\n"
