#!/usr/bin/env bash
# Sanitizer stages: the core units and the module under ASan+UBSan, with the
# hostile-argument tests and the fuzz slice run through an interpreter whose
# allocator goes through malloc (so freed list storage is visible to ASan);
# then the pool and scheduler units under TSan.
#   scripts/ci-sanitizers.sh [asan|tsan|all]     (default: all)
# Needs the packages and .venv that scripts/setup.sh installs. Build dirs:
# build/asan and build/tsan (incremental on a second run). About 8 minutes
# on 2 cores from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
VPY="${VPY:-$PWD/.venv/bin/python}"
jobs="$(nproc)"

asan() {
  cmake -S . -B build/asan -G Ninja -DTESSARA_SANITIZE=address \
    -DTESSARA_BUILD_TESTS=ON -DTESSARA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$VPY" \
    -Dpybind11_DIR="$("$VPY" -m pybind11 --cmakedir)" >/dev/null
  # Every C++ unit and the module.
  cmake --build build/asan -j "$jobs"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
  echo "== C++ units (ASan+UBSan)"
  (cd build/asan && ctest --output-on-failure -j "$jobs" >ctest.log 2>&1) \
    || { cat build/asan/ctest.log; exit 1; }
  tail -n 3 build/asan/ctest.log
  # The interpreter is not built with ASan: its runtime goes first, and
  # libstdc++ with it so that ASan's __cxa_throw interceptor finds the real
  # one (without it the first C++ exception aborts).
  local preload
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  echo "== hostile arguments and fuzz slice (ASan+UBSan module, PYTHONMALLOC=malloc)"
  PYTHONMALLOC=malloc LD_PRELOAD="$preload" PYTHONPATH="$PWD/build/asan" \
    "$VPY" -m pytest -q -p no:cacheprovider tests/python/test_hostile.py tests/python/test_fuzz_slice.py \
    tests/python/test_convert.py tests/python/test_meshadapt.py tests/python/test_surface.py
}

tsan() {
  cmake -S . -B build/tsan -G Ninja -DTESSARA_SANITIZE=thread \
    -DTESSARA_BUILD_TESTS=ON -DTESSARA_BUILD_PYTHON=OFF >/dev/null
  cmake --build build/tsan -j "$jobs" --target test_foundation test_mesher
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 ${TSAN_OPTIONS:-}"
  echo "== pool units (TSan)"
  # A fork from a process that ran threads is outside what TSan supports.
  build/tsan/test_foundation --gtest_brief=1 --gtest_filter='-Pool.ForkedChild*'
  echo "== scheduler units (TSan)"
  build/tsan/test_mesher --gtest_brief=1 --gtest_filter='-FaceValidation.*:WireCollection.*:FaceMesh.*'
}

case "$what" in
  asan) asan ;;
  tsan) tsan ;;
  all) asan; tsan ;;
  *) echo "usage: scripts/ci-sanitizers.sh [asan|tsan|all]" >&2; exit 2 ;;
esac
