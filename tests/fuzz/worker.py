"""Runs fuzz cases sent by the harness (length-prefixed pickles on stdin) and
answers (outcome, detail) on stdout."""

import math
import os
import pickle
import struct
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import numpy as np  # noqa: E402

import tessara_mesher as tm  # noqa: E402
from hostile_cases import CALLS, Boom, hostile_argument  # noqa: E402

CLEAN = (TypeError, ValueError, KeyError, IndexError, OverflowError, MemoryError, Boom)


def layout(value, how):
    try:
        if how == "object":
            return np.array(value, dtype=object)
        if how == "3d":
            return np.asarray(value, dtype=float)[None]
        if how == "fortran":
            return np.asfortranarray(np.asarray(value, dtype=float))
        if how == "strided":
            a = np.asarray(value, dtype=float)
            return np.repeat(a, 2, axis=0)[::2]
        return np.asarray(value, dtype=how)
    except (ValueError, TypeError, OverflowError):
        return value


def floats(value):
    if isinstance(value, float):
        yield value
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from floats(v)
    elif isinstance(value, dict):
        for v in value.values():
            yield from floats(v)


def ints(value):
    if isinstance(value, int) and not isinstance(value, bool):
        yield value
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from ints(v)


def insane(args, result):
    """An index beyond the vertices that the input did not hold (tools that
    pass indices through unchecked keep the caller's), or NaN from finite
    input."""
    given = {i for a in args for i in ints(a)}
    if isinstance(result, tm.FaceOutput):
        n = result.num_boundary_vertices + len(result.interior_uv_vertices)
        if any(not 0 <= i < n for t in result.triangles for i in t):
            return "triangle index beyond the vertices"
        result = result.interior_uv_vertices
    elif isinstance(result, tuple) and len(result) >= 2 and isinstance(result[0], list) \
            and isinstance(result[1], list) and result[1] and isinstance(result[1][0], list) \
            and all(isinstance(i, int) for i in result[1][0]):
        n = len(result[0])
        if any(not 0 <= i < n and i not in given for t in result[1] for i in t):
            return "triangle index beyond the vertices"
    finite_in = all(math.isfinite(x) for a in args for x in floats(a) if isinstance(a, (list, tuple, dict)))
    if finite_in and any(math.isnan(x) for x in floats(result if not isinstance(result, tm.VolumeInput) else [])):
        return "NaN in the result of finite input"
    return None


def run(case):
    name, args, mutation, how = case
    fn, _ = CALLS[name]
    plain = list(args)
    if mutation is not None:
        i, path, action = mutation
        args = list(args)
        args[i] = hostile_argument(args[i], path, action)
    if how is not None:
        i, kind = how
        args = list(args)
        args[i] = layout(args[i], kind)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = fn(*args)
    except CLEAN as e:
        return "clean error", f"{type(e).__name__}: {str(e)[:200]}"
    except BaseException as e:  # noqa: BLE001 - classifying is the point
        return "unclean error", f"{type(e).__name__}: {str(e)[:200]}"
    bad = insane(plain, result)
    return ("insane result", bad) if bad else ("ok", "")


def main():
    out = sys.stdout.buffer
    sys.stdout = sys.stderr
    inp = sys.stdin.buffer
    while True:
        head = inp.read(8)
        if len(head) < 8:
            return
        (n,) = struct.unpack("<Q", head)
        answer = pickle.dumps(run(pickle.loads(inp.read(n))))
        out.write(struct.pack("<Q", len(answer)) + answer)
        out.flush()


if __name__ == "__main__":
    main()
