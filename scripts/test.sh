#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file is clang-formatted,
# then builds and runs the whole test suite: the plain build, then everything
# under AddressSanitizer and UndefinedBehaviorSanitizer (clang), the streaming
# and concurrency tests under ThreadSanitizer, and a time-bounded fuzz run of
# the wire codec. Stages can be chosen by name (the format check always runs):
#   bash scripts/test.sh [default] [asan] [tsan] [fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh full
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(default asan tsan fuzz)
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
fuzz_seconds="${TARNWICK_FUZZ_SECONDS:-120}"

# Before any stage, whichever were chosen: an unformatted file fails the run.
echo "=== format"
find src tests bench fuzz \( -name '*.cc' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

for stage in "${stages[@]}"; do
  echo "=== $stage"
  case "$stage" in
    default | asan)
      bash scripts/build.sh "$stage"
      ctest --preset "$stage" -j "$jobs"
      ;;
    tsan)
      # Only the tests that exercise concurrent calls: the in-process
      # forwarding tests (cancellation and teardown among them), connections
      # cut under calls, callers leaving mid-upload and the load test. gRPC,
      # protobuf and abseil come uninstrumented from Debian, hence the
      # suppressions.
      cmake --preset tsan >/dev/null
      targets=$(cd tests && for f in forwarding/*_test.cc faults/upstream_test.cc \
        faults/caller_test.cc e2e/load_test.cc service/relay_test.cc; do
        [ -e "$f" ] && echo "$f"; done | sed 's/\.cc$//; s|/|_|')
      if [ -z "$targets" ]; then
        echo "no streaming or concurrency tests to run under ThreadSanitizer" >&2
        exit 1
      fi
      # shellcheck disable=SC2086
      cmake --build --preset tsan -j "$jobs" --target tarnwick $targets
      ctest --preset tsan -j "$jobs" \
        -R "^($(echo $targets | tr ' ' '|'))\\."
      ;;
    fuzz)
      bash scripts/build.sh asan
      corpus="build/asan/fuzz-corpus"
      mkdir -p "$corpus"
      ./build/asan/fuzz/wire_fuzz_seeds "$corpus"
      ./build/asan/fuzz/wire_fuzzer -max_total_time="$fuzz_seconds" \
        -rss_limit_mb=4096 -timeout=10 -print_final_stats=1 "$corpus"
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
