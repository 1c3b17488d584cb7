#!/usr/bin/env bash
# The main job: installs what is missing, builds, then compresses a small
# generated dated GeoTIFF folder with the library example and reads it back.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
ZORV_BUILD_DIR="$root/build" bash "$root/scripts/build.sh" -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF
"$root/build/zorvkit/cli/zorvkit" --version

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$root/build/tools/zorvkit-fixtures" dated "$work/cube" --frames 8 --size 192x128 --bands 3 \
  --type UInt16 --nodata 0 >/dev/null
"$root/build/examples/compress_cube" "$work/cube" "$work/cube.zorv"
