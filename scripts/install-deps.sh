#!/usr/bin/env bash
# Installs the Debian packages that are missing. Safe to run again.
#   bash scripts/install-deps.sh          what building and running the proxy needs
#   bash scripts/install-deps.sh full     that, plus the tests, the sanitizer and
#                                         fuzz builds and the benchmark, and the
#                                         real peers' Python environment
#                                         (build/peers/venv)
# apt's and pip's output go to standard error, so a caller's standard output
# stays its own.
set -euo pipefail

set_name="${1:-runtime}"

# Building and running the proxy.
runtime=(
  build-essential cmake pkg-config ninja-build            # compiler, CMake, Ninja
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc        # gRPC C++ and its protoc plugin
  libprotobuf-dev protobuf-compiler                       # protobuf runtime and protoc
  libabsl-dev                                             # absl::Status, thread annotations
  libcli11-dev                                            # command line
  libspdlog-dev libfmt-dev                                # logging (spdlog is built on fmt)
  libssl-dev                                              # reading the system trust store
  uuid-dev                                                # the session id
  ca-certificates                                         # the trust store itself
)
# The test suite (GoogleTest, clang with its sanitizer and fuzzer runtime, the
# format check, nftables for the dead-path tests, which drop one connection's
# packets in their own network namespace) and the benchmark (a private
# network namespace set up with `ip`).
development=(
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  clang-format
  nftables
  iproute2
  # The real-peer tests: the Spark Connect server (Java, from the pyspark
  # package), nghttpx as its TLS front, the virtual environment for pyspark,
  # and the command that makes their test CA.
  openjdk-17-jre-headless
  nghttp2-proxy
  python3-venv
  openssl
)

case "$set_name" in
  runtime) packages=("${runtime[@]}") ;;
  full) packages=("${runtime[@]}" "${development[@]}") ;;
  *)
    echo "usage: $0 [runtime|full]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  {
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  } >&2
fi

[ "$set_name" = full ] || exit 0

# The real peers' virtual environment, from Debian's Python and the pinned
# requirements, the build tools among them first. A stamp holding the
# requirements' hash makes a second run a no-op; the tests compare it too.
# Built without build isolation, so that pyspark (a source package) is built
# by the pinned wheel and the environment's own setuptools rather than by
# whatever is newest.
cd "$(dirname "$0")/.."
requirements=tests/peers/requirements.txt
venv=build/peers/venv
stamp="$venv/requirements.sha256"
wanted=$(sha256sum "$requirements" | cut -d' ' -f1)
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && exit 0
{
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --no-input --require-virtualenv \
    $(grep -E '^(wheel|packaging)==' "$requirements")
  "$venv/bin/pip" install --quiet --no-input --no-build-isolation --require-virtualenv \
    -r "$requirements"
  "$venv/bin/pip" check
} >&2
echo "$wanted" >"$stamp"
