#!/usr/bin/env bash
# Installs what is missing (nginx too, best-effort), builds the default preset
# and runs the benchmark in a private network namespace, where its fake
# upstream can listen on 127.0.0.1:443 as the real endpoint would. Options
# are passed on to the bench (see --help); the table goes to standard output
# and the JSON to build/bench-results.json unless --json says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TARNWICK_BENCH_IN_NAMESPACE:-}" = 1 ]; then
  ip link set lo up
  exec ./build/default/bench/tarnwick_bench "$@"
fi

bash scripts/install-deps.sh full
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo -n)
  echo "installing nginx for the comparison (the bench runs without it)" >&2
  { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q \
      --no-install-recommends nginx >/dev/null 2>&1 ||
    { "${sudo_cmd[@]}" apt-get update -q >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q \
        --no-install-recommends nginx >/dev/null 2>&1; }; } ||
    echo "nginx could not be installed: its column stays empty" >&2
fi
bash scripts/build.sh default >&2
TARNWICK_BENCH_IN_NAMESPACE=1 exec unshare -rn bash "$0" "$@"
