#!/usr/bin/env bash
# Set up a fresh Debian machine (as root) and run the demo or every test.
#   scripts/setup.sh demo   install, then run examples/demo.py
#   scripts/setup.sh test   install, then run the C++ units (ctest) and pytest
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-demo}"

need=()
for pkg in g++ cmake ninja-build libtbb-dev libgtest-dev python3-dev python3-venv; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
VPY="$PWD/.venv/bin/python"
"$VPY" -m pip install -q --upgrade pip
"$VPY" -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.13" cmake ninja pytest hypothesis numpy
"$VPY" -m pip install -q --no-build-isolation .

case "$what" in
  demo)
    "$VPY" examples/demo.py
    ;;
  test)
    jobs="$(nproc)"
    cmake -S . -B build/tests -G Ninja -DTESSARA_BUILD_PYTHON=OFF -DTESSARA_BUILD_TESTS=ON \
      ${TESSARA_SANITIZE:+-DTESSARA_SANITIZE=$TESSARA_SANITIZE} >/dev/null
    cmake --build build/tests -j "$jobs"
    if [ "${TESSARA_SANITIZE:-}" = thread ]; then
      export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
    fi
    (cd build/tests && ctest --output-on-failure -j "$jobs")
    "$VPY" -m pytest -q tests/python
    ;;
  *)
    echo "usage: scripts/setup.sh demo|test" >&2
    exit 2
    ;;
esac
