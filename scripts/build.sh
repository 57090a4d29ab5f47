#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), tests included.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs (default: all
# processors).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
