#!/usr/bin/env bash
# Configures and builds into build/ (or $ZORV_BUILD_DIR). Extra arguments go
# to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORV_BUILD_DIR:-$root/build}"
jobs="${ZORV_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja "$@"
cmake --build "$build" -j "$jobs"
