"""Shared fixtures: small UV faces and a fresh-interpreter runner."""

import math
import os
import subprocess
import sys
import textwrap

import pytest

import tessara_mesher as tm


def polygon_edges(points, first_id=0, per_edge=1):
    """Closed wire through `points`, one EdgeInput per side, each side sampled
    with `per_edge` segments (so neighbouring edges share end points)."""
    edges = []
    n = len(points)
    for k in range(n):
        (u0, v0), (u1, v1) = points[k], points[(k + 1) % n]
        pts = [[u0 + (u1 - u0) * t / per_edge, v0 + (v1 - v0) * t / per_edge] for t in range(per_edge + 1)]
        edges.append(tm.EdgeInput(first_id + k, pts))
    return edges


def circle_points(cx, cy, r, n, clockwise=False):
    sign = -1.0 if clockwise else 1.0
    return [[cx + r * math.cos(sign * 2 * math.pi * k / n), cy + r * math.sin(sign * 2 * math.pi * k / n)]
            for k in range(n)]


def square_face(face_id=1, size=1.0, per_edge=1, mode=None, holes=()):
    corners = [[0.0, 0.0], [size, 0.0], [size, size], [0.0, size]]
    return tm.FaceInput(face_id, polygon_edges(corners, per_edge=per_edge), holes=list(holes), mode=mode)


@pytest.fixture
def square():
    return square_face()


def run_fresh(code, env=None, timeout=120):
    """Runs `code` in a new interpreter (own thread pool) and returns its
    stdout; fails the test with stderr when the process fails."""
    full_env = dict(os.environ)
    full_env.pop("TESSARA_NUM_THREADS", None)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout
