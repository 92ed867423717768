#!/usr/bin/env bash
# ./build.sh        install the dependencies (Debian packages), build the
#                   libraries, tvksplit and the examples, and run the points
#                   example on the sample recording
# ./build.sh test   build the rest of that build (tests, fuzz corpus replays,
#                   benchmarks) and run the whole test suite
#
# BUILD_DIR selects the build folder (default: build); SANITIZE=1 builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (with clang where it is
# installed); CI=true (or WERROR=1) turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")"
build_dir=${BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)

case "${1:-build}" in
  build)
    ./scripts/install-deps.sh
    werror=OFF
    if [ "${CI:-}" = "true" ] || [ "${WERROR:-0}" = "1" ]; then werror=ON; fi
    sanitize=OFF; bench=ON; type=RelWithDebInfo; extra=()
    if [ "${SANITIZE:-0}" = "1" ]; then
      sanitize=ON; bench=OFF; type=Debug
      # Line tables are all the sanitizers' reports need, and compile faster.
      extra=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
      # Unless CC or CXX name a compiler, clang builds the instrumented code:
      # in half the time g++ takes, and a second compiler sees the sources.
      if [ -z "${CC:-}${CXX:-}" ] && command -v clang++ >/dev/null; then
        extra+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
      fi
    fi
    cmake -S . -B "$build_dir" -G Ninja \
      -DCMAKE_BUILD_TYPE="$type" "${extra[@]}" \
      -DSCANLIB_WERROR="$werror" \
      -DSCANLIB_SANITIZE="$sanitize" \
      -DSCANLIB_BENCH="$bench"
    cmake --build "$build_dir" -j "$jobs" --target kelvox_main
    # The main job: points of the bundled sample recording through the C
    # interface, with their summary.
    if [ -x "$build_dir/examples/points" ]; then
      "$build_dir/examples/points" examples/data/sample.tvk
    fi
    ;;
  test)
    cmake --build "$build_dir" -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: $0 [build|test]" >&2
    exit 2
    ;;
esac
