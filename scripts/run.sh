#!/usr/bin/env bash
# Installs what the proxy needs, builds the proxy alone (Release, in
# build/release) and starts it. Options are passed on; host and token may also
# come from DATABRICKS_HOST and DATABRICKS_TOKEN. Only the proxy writes to
# standard output: installing and building report on standard error.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh runtime
{
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target tarnwick
} >&2
exec ./build/release/tarnwick "$@"
