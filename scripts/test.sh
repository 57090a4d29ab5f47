#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite for each
# preset given (default: the plain build, then the sanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan)
for preset in "${presets[@]}"; do
  echo "=== build and test: $preset"
  bash scripts/build.sh "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done
