"""Long fuzz run, a bench-like target: draws calls of every entry point for
--budget minutes, runs each in a worker process with a timeout and prints
the classification table and the findings.

    PYTHONPATH=<build dir> python tests/fuzz/run_fuzz.py --budget 10
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fuzz_lib import SOUND_RATE, Table, draw_cases, run_cases  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--budget", type=float, default=10.0, help="minutes")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds per call")
    ap.add_argument("--batch", type=int, default=300)
    args = ap.parse_args()
    deadline = time.monotonic() + args.budget * 60
    table = Table()
    seed = 0
    while time.monotonic() < deadline:
        run_cases(draw_cases(args.batch, seed=seed), args.timeout, table=table, deadline=deadline)
        seed += 1
    print(table.render())
    if table.large:
        print(f"\nlarge requests: {len(table.large)}, asking for {min(table.large):.3g} to "
              f"{max(table.large):.3g} elements (limit {SOUND_RATE * args.timeout:.3g} in {args.timeout} s)")
    for name, outcome, detail, case in table.findings[:50]:
        print(f"\n[{outcome}] {name}: {detail}\n  case: {case!r}"[:2000])
    bad = sum(1 for f in table.findings)
    print(f"\n{bad} findings")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
