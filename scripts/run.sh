#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs zorvkit.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
ZORV_BUILD_DIR="$root/build" bash "$root/scripts/build.sh" -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF
"$root/build/zorvkit/cli/zorvkit" --version
