"""A process forked after the pool exists gets a working pool of the default size."""

import sys

import pytest

from conftest import run_fresh

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="fork start method")


def test_forked_child_meshes_on_a_fresh_pool_of_the_default_size():
    out = run_fresh(
        """
        import multiprocessing as mp, os
        import tessara_mesher as tm
        from conftest import square_face

        faces = [square_face(face_id=k, size=1 + 0.1 * k, per_edge=2, mode=("fine", 0.05)) for k in range(12)]

        def summary(outs):
            return [(o.face_id, len(o.triangles), o.triangles[:5]) for o in outs]

        def threads():
            return len(os.listdir("/proc/self/task"))

        def child(q):
            try:
                first = summary(tm.mesh_faces_parallel(faces))
                grown = threads()
                # The child's pool is its own: sized by the default, not by the parent.
                try:
                    tm.set_thread_count(5)
                    refused = False
                except RuntimeError:
                    refused = True
                q.put((first, summary(tm.mesh_faces_dag(faces)), grown, refused))
            except BaseException as exc:
                q.put(repr(exc))

        tm.set_thread_count(2)
        expected = summary(tm.mesh_faces_parallel(faces))
        os.environ["TESSARA_NUM_THREADS"] = "4"
        ctx = mp.get_context("fork")
        for _ in range(2):
            q = ctx.Queue()
            p = ctx.Process(target=child, args=(q,))
            p.start()
            got = q.get(timeout=120)
            p.join(60)
            assert p.exitcode == 0, p.exitcode
            assert not isinstance(got, str), got
            first, dag, grown, refused = got
            assert first == expected and dag == expected
            # The default pool here has 4 threads: the meshing call started workers.
            assert grown >= 2, grown
            assert refused
        # The parent keeps its pool (rebuilt after each fork) and its size rule.
        assert summary(tm.mesh_faces_dag(faces)) == expected
        try:
            tm.set_thread_count(3)
        except RuntimeError as exc:
            print("parent:", exc)
        """,
        env={"PYTHONPATH": ":".join(sys.path)},
    )
    assert "parent: The global thread pool has already been initialized." in out
