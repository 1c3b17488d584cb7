#!/usr/bin/env bash
# The main job: installs what is missing, builds, makes a small dated
# GeoTIFF cube, compresses it with `zorvkit quickpack` (saving the planned
# configuration) and reads the container back, comparing it with the cube.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
ZORV_BUILD_DIR="$root/build" bash "$root/scripts/build.sh" -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF
build="$root/build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tools/zorvkit-fixtures" dated "$work/cube" --frames 8 --size 192x128 --bands 3 \
  --type UInt16 --nodata 0 --range 0 10000 > /dev/null
# A small cube: size the training batch to the data (see README).
ZORVKIT_NATIVE_WORKLOAD_CAP=on "$build/zorvkit/cli/zorvkit" quickpack "$work/cube" \
  --save-config "$work/cube.yaml"
"$build/examples/read_back" "$work/cube/cube.zorv" "$work/cube"
