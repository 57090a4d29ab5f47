#!/usr/bin/env bash
# Installs what is missing (nginx and nghttpx too, best-effort), builds the
# default preset and runs the benchmark in a private network namespace, where
# its fake upstream, and later the real client's TLS front, can listen on
# 127.0.0.1:443 as the real endpoint would. Options are passed on to the bench
# (see --help); the table goes to standard output and the JSON to
# build/bench-results.json unless --json says otherwise. The real client runs
# from the venv build/peers/venv, or the one TARNWICK_PEERS_VENV names.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TARNWICK_BENCH_IN_NAMESPACE:-}" = 1 ]; then
  ip link set lo up
  exec ./build/default/bench/tarnwick_bench "$@"
fi

bash scripts/install-deps.sh full
# Best-effort, as the bench runs without them: nginx for the comparison,
# nghttpx for the real client's TLS front.
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo -n)
for wanted in nginx:nginx nghttpx:nghttp2-proxy; do
  program=${wanted%%:*} package=${wanted#*:}
  if command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ]; then
    continue
  fi
  echo "installing $package (the bench runs without it)" >&2
  { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q \
      --no-install-recommends "$package" >/dev/null 2>&1 ||
    { "${sudo_cmd[@]}" apt-get update -q >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q \
        --no-install-recommends "$package" >/dev/null 2>&1; }; } ||
    echo "$package could not be installed: the bench leaves out what needs it" >&2
done
bash scripts/build.sh default >&2
TARNWICK_BENCH_IN_NAMESPACE=1 exec unshare -rn bash "$0" "$@"
