#!/usr/bin/env bash
# Installs what is missing, builds and starts the proxy. Options are passed
# on; host and token may also come from DATABRICKS_HOST and DATABRICKS_TOKEN.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh default
exec ./build/default/tarnwick "$@"
