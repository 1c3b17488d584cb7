#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Under CI (CI=true)
# warnings are errors, and a second pass builds with Clang 14 and runs the
# tests and the fuzz targets' seeds under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${ZORV_JOBS:-$(nproc)}"

bash "$root/scripts/install-deps.sh"

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

# Tests are switched on explicitly: the main job configures the same build
# folder without them.
# Line tables only: a failing test's backtrace needs no more, and full
# debug information of the template-heavy sources costs a sixth of the build.
ZORV_BUILD_DIR="$root/build" bash "$root/scripts/build.sh" -DZORV_BUILD_TESTS=ON -DZORV_WERROR=$werror \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j "$jobs"

if [ "${CI:-}" = "true" ] || [ "${ZORV_SANITIZE_TESTS:-}" = "1" ]; then
  echo "== tests under AddressSanitizer/UndefinedBehaviorSanitizer (Clang 14), with the fuzz targets =="
  # This pass builds with Clang 14, so the one compiler CI uses besides GCC
  # is the one the fuzz targets need: the targets build here too, and each
  # replays its seeds as a CTest test (label "fuzz"). Only the targets' own
  # code carries the fuzzers' coverage instrumentation; in the library it
  # would slow every test.
  # Line tables are all a sanitizer report needs; full debug information
  # would take gigabytes of disk. The library is built at -O1, as the
  # sanitizers advise: unoptimised, it made this pass's tests run 1.6 times
  # as long (test files stay unoptimised, see CMakeLists.txt).
  ZORV_BUILD_DIR="$root/build-clang" bash "$root/scripts/build.sh" \
    -DCMAKE_CXX_COMPILER=clang++-14 -DZORV_BUILD_FUZZ=ON -DZORV_FUZZ_COVERAGE=OFF \
    -DZORV_BUILD_TESTS=ON -DZORV_WERROR=$werror -DZORV_SANITIZE=ON -DZORV_BUILD_BENCH=OFF -DZORV_WITH_TORCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
  # Clang's sanitizer runtimes name source lines through llvm-symbolizer,
  # which Debian keeps out of PATH under its versioned name.
  export PATH="/usr/lib/llvm-14/bin:$PATH"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-clang" --output-on-failure --no-tests=error -j "$jobs" -LE '^(slow|gui)$'
  # Tcl's and X11's own allocations live to the end of the process: the GUI
  # tests run without leak detection, still catching memory errors.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-clang" --output-on-failure --no-tests=error -j "$jobs" -L '^gui$'
fi
