"""Fuzz harness of the module: hypothesis draws calls of every entry point
(valid-ish random geometry, degenerate and extreme numbers, wrong types,
numpy layouts, callbacks that change their container), a worker process
runs each call with a timeout, and every call is classified as
ok / clean error / unclean error / crash / hang (plus insane results: an
index out of range or NaN from finite input). A call that times out while
its arguments ask for more elements than the limit can hold at a sound
rate is a large request, not a hang."""

import math
import os
import pickle
import struct
import subprocess
import sys
import time

from hypothesis import strategies as st

HERE = os.path.dirname(os.path.abspath(__file__))
PY_TESTS = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, PY_TESTS)

from hostile_cases import CALLS, numeric_paths  # noqa: E402

OUTCOMES = ["ok", "clean error", "unclean error", "insane result", "crash", "hang", "large request"]

# Elements per second that every mesher entry point reaches on a sound run
# even under ASan (natively they make 0.5-1.5 million per second). A call
# that asks for more than this rate times the per-call limit cannot answer
# in time however well it runs; one that asks for less and does not answer
# is a hang.
SOUND_RATE = 100_000
# Past the meshers' own limit a request must be refused at once, so a time
# out there is a hang whatever the request.
ELEMENT_LIMIT = 5e7

EXTREME = [0.0, -0.0, 1e-320, 1e-300, 1e-30, 1e300, 1.7976931348623157e308, math.inf, -math.inf, math.nan,
           -1.0, 0.5, 2.0, 1e-9]
EXTREME_INT = [0, 1, 2, 3, -1, 2**31, 2**63 - 1, 2**64 - 1, 2**64, 10**30]
WRONG = [None, "abc", b"xy", 3.5, -1, True, [], {}, [[0.0, 1.0]], [[0, 1, 2, 3]], (1, 2), {"a": 1}, [None], ["1"]]


def _leaf_kind(value):
    return "int" if isinstance(value, int) and not isinstance(value, bool) else "float"


@st.composite
def random_points(draw, dim, n_max=12):
    n = draw(st.integers(0, n_max))
    scale = draw(st.sampled_from([1.0, 1e-6, 1e6, 1e-300]))
    shift = draw(st.sampled_from([0.0, 1e5]))
    coord = st.floats(-1.0, 1.0, allow_nan=False)
    return [[shift + scale * draw(coord) for _ in range(dim)] for _ in range(n)]


@st.composite
def random_tris(draw, n_vertices, n_max=12):
    hi = max(n_vertices - 1, 0)
    idx = st.integers(0, hi + draw(st.sampled_from([0, 0, 0, 2])))
    return [[draw(idx) for _ in range(3)] for _ in range(draw(st.integers(0, n_max)))]


@st.composite
def star_polygon(draw):
    n = draw(st.integers(3, 16))
    radii = [draw(st.floats(0.2, 1.0)) for _ in range(n)]
    scale = draw(st.sampled_from([1.0, 1e-3, 1e3]))
    return [[scale * r * math.cos(2 * math.pi * k / n), scale * r * math.sin(2 * math.pi * k / n)]
            for k, r in enumerate(radii)]


def _kind(value):
    """points2 / points3 / tris / other, from a template argument."""
    if isinstance(value, list) and value and all(isinstance(x, list) for x in value):
        lens = {len(x) for x in value}
        if lens == {3} and all(isinstance(c, int) for x in value for c in x):
            return "tris"
        if lens == {3}:
            return "points3"
        if lens == {2} and all(isinstance(c, float) for x in value for c in x):
            return "points2"
    return "other"


@st.composite
def fuzz_case(draw, names=None):
    """(call name, args, mutation or None, numpy layout or None)."""
    name = draw(st.sampled_from(sorted(names or CALLS)))
    _, template = CALLS[name]
    args = [pickle.loads(pickle.dumps(a)) for a in template]
    n_vertices = 4
    for i, a in enumerate(args):
        kind = _kind(a)
        if kind in ("points2", "points3") and draw(st.booleans()):
            if kind == "points2" and draw(st.booleans()):
                args[i] = draw(star_polygon())
            else:
                args[i] = draw(random_points(2 if kind == "points2" else 3))
            n_vertices = len(args[i])
        elif kind == "tris" and draw(st.booleans()):
            args[i] = draw(random_tris(n_vertices))
    for _ in range(draw(st.integers(0, 3))):
        i = draw(st.integers(0, len(args) - 1))
        how = draw(st.sampled_from(["wrong", "extreme", "drop", "dup", "short"]))
        paths = numeric_paths(args[i])
        if how == "wrong":
            args[i] = pickle.loads(pickle.dumps(draw(st.sampled_from(WRONG))))
        elif how == "extreme":
            if not paths or paths == [()]:
                if isinstance(args[i], (int, float)) and not isinstance(args[i], bool):
                    pool = EXTREME_INT if _leaf_kind(args[i]) == "int" else EXTREME
                    args[i] = draw(st.sampled_from(pool))
                continue
            p = draw(st.sampled_from(paths))
            parent = args[i]
            for k in p[:-1]:
                parent = parent[k]
            if isinstance(parent, tuple):
                continue
            pool = EXTREME_INT if _leaf_kind(parent[p[-1]]) == "int" else EXTREME
            parent[p[-1]] = draw(st.sampled_from(pool))
        elif isinstance(args[i], list) and args[i]:
            if how == "drop":
                del args[i][draw(st.integers(0, len(args[i]) - 1))]
            elif how == "dup":
                args[i].append(args[i][draw(st.integers(0, len(args[i]) - 1))])
            elif how == "short" and isinstance(args[i][0], list) and args[i][0]:
                args[i][0] = args[i][0][:-1]
    mutation = None
    if draw(st.integers(0, 4)) == 0:
        targets = [(i, p) for i, a in enumerate(args) if isinstance(a, (list, tuple, dict))
                   for p in numeric_paths(a)[:1] + numeric_paths(a)[-1:]]
        if targets:
            i, p = draw(st.sampled_from(targets))
            mutation = (i, p, draw(st.sampled_from(["clear", "shrink", "grow", "raise"])))
    layout = None
    if mutation is None and draw(st.integers(0, 3)) == 0:
        layout = (draw(st.integers(0, len(args) - 1)),
                  draw(st.sampled_from(["float64", "float32", "int32", "int64", "uint8", "fortran", "strided",
                                        "3d", "object"])))
    return name, args, mutation, layout


def _plain_number(x):
    # bool included: the bindings read True as 1.0
    if not isinstance(x, (int, float)):
        raise ValueError
    return float(x)


def _polygon_area(points):
    pts = [(_plain_number(p[0]), _plain_number(p[1])) for p in points]
    return abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(pts, pts[1:] + pts[:1]))) / 2


def _triangle_count(area, size):
    # a size that is not positive must be refused, never excused
    return area / (math.sqrt(3) / 4 * size * size) if size > 0 else 0.0


def _field_size(field):
    return min(_plain_number(h) for h in field["target_h"])


def _surface_area(vertices, triangles):
    area = 0.0
    for t in triangles:
        a, b, c = ([_plain_number(x) for x in vertices[i]] for i in t)
        u = [b[k] - a[k] for k in range(3)]
        v = [c[k] - a[k] for k in range(3)]
        n = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
        area += math.sqrt(sum(x * x for x in n)) / 2
    return area


def implied_elements(name, args):
    """Elements the arguments of a meshing call ask for: the domain's size
    over that of an element of the wanted size (0 for other calls, and
    when the arguments are not plain numbers)."""
    try:
        if name in ("FaceInput.mode=adaptive", "mesh_face.fine"):
            _, uv, (mode, size) = args
            return _triangle_count(_polygon_area(uv), _field_size(size) if mode == "adaptive" else _plain_number(size))
        if name in ("mesh_faces_parallel", "mesh_faces_dag"):
            uv, t = args
            return 2 * _triangle_count(_polygon_area(uv), _plain_number(t))
        if name in ("meshadapt_face", "meshadapt_face_init"):
            return _triangle_count(_polygon_area(args[0]), _field_size(args[1]))
        if name == "meshadapt_faces_parallel":
            return sum(_triangle_count(_polygon_area(uv), _field_size(f)) for uv, f in args[0])
        if name == "refine_surface_to_edge_length":
            v, t, length = args
            return _triangle_count(_surface_area(v, t), _plain_number(length))
        if name == "mesh_volume":
            v, _, h = args
            ext = [max(_plain_number(p[k]) for p in v) - min(_plain_number(p[k]) for p in v) for k in range(3)]
            h = _plain_number(h)
            return ext[0] * ext[1] * ext[2] / (h ** 3 * math.sqrt(2) / 12) if h > 0 else 0.0
    except (ValueError, TypeError, KeyError, IndexError, ZeroDivisionError, OverflowError):
        pass
    return 0.0


def _send(stream, obj):
    data = pickle.dumps(obj)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _recv(stream):
    head = stream.read(8)
    if len(head) < 8:
        raise EOFError
    (n,) = struct.unpack("<Q", head)
    return pickle.loads(stream.read(n))


class Worker:
    """A child interpreter that runs cases one at a time."""

    def __init__(self, env=None):
        self.env = dict(os.environ, **(env or {}))
        self.proc = None

    def _start(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "worker.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        import threading

        self.stderr_tail = []

        def drain(p=self.proc, tail=self.stderr_tail):
            for line in p.stderr:
                tail.append(line.decode(errors="replace"))
                del tail[:-40]

        threading.Thread(target=drain, daemon=True).start()

    def run(self, case, timeout):
        if self.proc is None or self.proc.poll() is not None:
            self._start()
        import threading

        result = {}

        def talk():
            try:
                _send(self.proc.stdin, case)
                result["r"] = _recv(self.proc.stdout)
            except (EOFError, BrokenPipeError, OSError):
                pass

        t = threading.Thread(target=talk, daemon=True)
        t.start()
        t.join(timeout)
        if t.is_alive():
            self.proc.kill()
            self.proc.wait()
            self.proc = None
            return "hang", f"no answer within {timeout} s"
        if "r" not in result:
            code = self.proc.wait()
            detail = "".join(self.stderr_tail[-12:])
            self.proc = None
            return "crash", f"exit {code}: {detail}"
        return result["r"]

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Table:
    def __init__(self):
        self.counts = {}
        self.findings = []
        self.large = []  # elements asked for by each large request

    def add(self, name, outcome, detail, case, wanted=None):
        row = self.counts.setdefault(name, dict.fromkeys(OUTCOMES, 0))
        row[outcome] += 1
        if outcome == "large request":
            self.large.append(wanted)
        if outcome in ("unclean error", "insane result", "crash", "hang"):
            self.findings.append((name, outcome, detail, case))

    def render(self):
        width = max([len(n) for n in self.counts] + [10])
        head = f"{'entry point':<{width}} " + " ".join(f"{o:>13}" for o in OUTCOMES)
        lines = [head, "-" * len(head)]
        total = dict.fromkeys(OUTCOMES, 0)
        for name in sorted(self.counts):
            row = self.counts[name]
            for o in OUTCOMES:
                total[o] += row[o]
            lines.append(f"{name:<{width}} " + " ".join(f"{row[o]:>13}" for o in OUTCOMES))
        lines.append("-" * len(head))
        lines.append(f"{'total':<{width}} " + " ".join(f"{total[o]:>13}" for o in OUTCOMES))
        return "\n".join(lines)


def run_cases(cases, timeout, env=None, table=None, deadline=None):
    table = table or Table()
    worker = Worker(env)
    try:
        for case in cases:
            if deadline is not None and time.monotonic() > deadline:
                break
            outcome, detail = worker.run(case, timeout)
            wanted = None
            if outcome == "hang":
                wanted = implied_elements(case[0], case[1])
                if SOUND_RATE * timeout < wanted <= ELEMENT_LIMIT:
                    outcome, detail = "large request", f"{detail}; asks for about {wanted:.3g} elements"
            table.add(case[0], outcome, detail, case, wanted)
    finally:
        worker.close()
    return table


def draw_cases(n, seed=None, names=None):
    """n cases drawn by hypothesis (seeded: the same seed draws the same
    cases)."""
    from hypothesis import HealthCheck, given, settings

    drawn = []

    @settings(max_examples=n, database=None, deadline=None, derandomize=seed is None,
              suppress_health_check=list(HealthCheck))
    @given(fuzz_case(names))
    def collect(case):
        drawn.append(case)

    if seed is not None:
        from hypothesis import seed as hseed

        collect = hseed(seed)(collect)
    collect()
    return drawn
