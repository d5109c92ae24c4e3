"""The fast slice of the fuzz harness (tests/fuzz): a fixed draw of calls
over the entry points, each run in a worker process with a timeout. Any
crash, hang, unclean error or insane result fails with the cases.

The face and volume meshers' entry points are left to the long run
(tests/fuzz/run_fuzz.py): their size estimates are not part of this slice."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz"))

from fuzz_lib import draw_cases, run_cases  # noqa: E402
from hostile_cases import CALLS  # noqa: E402

NAMES = sorted(set(CALLS) - {"mesh_face.fine", "mesh_faces_parallel", "mesh_faces_dag", "mesh_volume"})


def test_fuzz_slice_has_no_findings():
    cases = [c for name in NAMES for c in draw_cases(20, names=[name])]
    table = run_cases(cases, timeout=30)
    assert set(table.counts) == set(NAMES), table.render()
    assert not table.findings, table.render() + "\n" + "\n".join(
        f"[{o}] {n}: {d}\n  {c!r}"[:1500] for n, o, d, c in table.findings[:10])
