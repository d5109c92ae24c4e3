"""Faces whose wire segments are slanted and several times the target long
(circles sampled coarsely against t): refinement has to split those segments
itself, at their rounded midpoints, or the triangles along the wire come out
thin. Every triangle keeps 20 degrees, and the boundary is still the caller's
wire: each chain of boundary edges runs from a wire point to the next along a
wire segment, within rounding of it (relative to the face's size).
"""

import math

import numpy as np
import pytest

import tessara_mesher as tm


def circle(cu, cv, r, n, clockwise=False):
    s = -1.0 if clockwise else 1.0
    return [(cu + r * math.cos(s * 2 * math.pi * k / n), cv + r * math.sin(s * 2 * math.pi * k / n)) for k in range(n)]


def polygon(n):
    """A regular n-gon on the unit circle and t = a tenth of its side (three levels of splits)."""
    return [circle(0, 0, 1, n)], 0.2 * math.sin(math.pi / n)


def disc_with_holes():
    """The unit disc (256 points) with three holes (64 points each), t for about 1e5 triangles."""
    centres = [(0.5 * math.cos(2 * math.pi * k / 3), 0.5 * math.sin(2 * math.pi * k / 3)) for k in range(3)]
    loops = [circle(0, 0, 1, 256)] + [circle(cu, cv, 0.2, 64, clockwise=True) for cu, cv in centres]
    return loops, math.sqrt(math.pi * (1 - 3 * 0.04) / (math.sqrt(3) / 4 * 1e5))


def mesh(loops, t):
    wires = [[tm.EdgeInput(k, [list(p) for p in loop] + [list(loop[0])])] for k, loop in enumerate(loops)]
    out = tm.mesh_face(tm.FaceInput(1, wires[0], wires[1:], True, ("fine", t)))
    pts = np.vstack([np.asarray([p for loop in loops for p in loop]),
                     np.asarray(out.interior_uv_vertices, dtype=np.float64).reshape(-1, 2)])
    return out, pts, np.asarray(out.triangles, dtype=np.int64).reshape(-1, 3)


def shoelace(loop):
    p = np.asarray(loop)
    q = np.roll(p, -1, 0)
    return 0.5 * float((p[:, 0] * q[:, 1] - q[:, 0] * p[:, 1]).sum())


@pytest.mark.parametrize("loops, t", [polygon(64), disc_with_holes()], ids=["64-gon", "disc+3holes"])
def test_long_slanted_wire_segments_keep_twenty_degrees_and_the_wire(loops, t):
    out, pts, tris = mesh(loops, t)
    a, b, c = pts[tris[:, 0]], pts[tris[:, 1]], pts[tris[:, 2]]

    def angle(u, v):
        return np.degrees(np.arctan2(np.abs(u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0]), (u * v).sum(1)))

    smallest = np.minimum(np.minimum(angle(b - a, c - a), angle(c - b, a - b)), angle(a - c, b - c))
    assert smallest.min() >= 20.0
    assert np.median(smallest) >= 30.0
    areas = 0.5 * ((b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0])
    assert (areas > 0).all()
    assert areas.sum() == pytest.approx(sum(shoelace(loop) for loop in loops), rel=1e-9)

    # Follow the boundary from each wire point to the next one. A split point
    # may sit off its segment by rounding (on the convex hull by up to 4096
    # units in the last place, to keep the hull convex).
    extent = float(np.ptp(pts, axis=0).max())
    nb = out.num_boundary_vertices
    e = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]])
    _, inv, counts = np.unique(np.sort(e, axis=1), axis=0, return_inverse=True, return_counts=True)
    nxt = dict(e[counts[inv.ravel()] == 1].tolist())
    assert len(set(nxt)) == len(nxt.values()), "the boundary is no set of simple loops"
    start = 0
    for loop in loops:
        n = len(loop)
        for k in range(n):
            i, j = start + k, start + (k + 1) % n
            p, q = pts[i], pts[j]
            length = float(np.hypot(*(q - p)))
            assert length > 1.4 * t  # every segment here is one the split rule may split
            chain, v = [], nxt[i]
            while v >= nb:
                chain.append(v)
                v = nxt[v]
            assert v == j, f"the boundary leaves wire segment {i}-{j}"
            for m in chain:
                d = q - p
                off = abs(d[0] * (pts[m][1] - p[1]) - d[1] * (pts[m][0] - p[0])) / length
                assert off <= 1e-12 * extent
            # the splits were made where the 1.4 t rule asks for them
            assert len(chain) >= 1
        start += n
    assert len(nxt) == sum(len(loop) for loop in loops) + sum(1 for v in nxt if v >= nb)
