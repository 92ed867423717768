#!/usr/bin/env bash
# The consumer checks of the installed package and of embedding, run by ctest.
#   run.sh <step> <build dir> <source dir> <work dir> <C compiler> <C++ compiler> <sample>
# Steps: install (into <work>/staging, then moved to <work>/prefix, so nothing
# may depend on where it was installed), find_package, find_package_c (a
# project that enables C alone), pkg_config, soname, subdirectory.
set -euo pipefail
step=$1 build=$2 src=$3 work=$4 cc=$5 cxx=$6 sample=$7
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

case "$step" in
  install)
    rm -rf "$work/staging" "$prefix"
    mkdir -p "$work"
    cmake --install "$build" --prefix "$work/staging" >/dev/null
    mv "$work/staging" "$prefix"
    # A relocatable tree names neither the build, the sources nor the prefix
    # it was first installed to.
    if grep -rIl -e "$build" -e "$src" -e "$work/staging" "$prefix"; then
      fail "installed files above name a build-time path"
    fi
    (cd "$prefix" && find . -type f -o -type l | sort)
    ;;
  find_package)
    rm -rf "$work/cmake"
    cmake -S "$src/tests/consumer" -B "$work/cmake" -G Ninja \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cmake"
    "$work/cmake/versions"
    "$work/cmake/read_sample" "$sample"
    ;;
  find_package_c)
    rm -rf "$work/cmake-c"
    cmake -S "$src/tests/consumer/c_only" -B "$work/cmake-c" -G Ninja \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
      -DKELVOX_EXAMPLES_DIR="$src/examples" >/dev/null
    cmake --build "$work/cmake-c"
    "$work/cmake-c/versions"
    "$work/cmake-c/points" "$sample" 3 | tee "$work/cmake-c/points.out"
    grep -q '^points: [1-9]' "$work/cmake-c/points.out" || fail "no points read"
    ;;
  pkg_config)
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(pkg-config --modversion mesapi-mt)" = 7.1.0 ] || fail "mesapi-mt.pc version"
    [ "$(pkg-config --modversion cmdapi-mt)" = 1.0.0 ] || fail "cmdapi-mt.pc version"
    pkg-config --libs mesapi-mt
    pkg-config --libs cmdapi-mt
    out=$work/pkg-config
    rm -rf "$out" && mkdir -p "$out"
    # shellcheck disable=SC2046
    "$cc" -o "$out/versions" "$src/tests/consumer/versions.c" $(pkg-config --cflags --libs mesapi-mt cmdapi-mt)
    # shellcheck disable=SC2046
    "$cxx" -std=c++20 -o "$out/read_sample" "$src/tests/consumer/read_sample.cpp" $(pkg-config --cflags --libs mesapi-mt)
    # The README's lines for the first C programs.
    # shellcheck disable=SC2046
    (cd "$src/examples" && "$cc" -o "$out/points" points.c $(pkg-config --cflags --libs mesapi-mt))
    # shellcheck disable=SC2046
    (cd "$src/examples" && "$cc" -o "$out/control" control.c $(pkg-config --cflags --libs cmdapi-mt))
    export LD_LIBRARY_PATH=$prefix/lib
    "$out/versions"
    "$out/read_sample" "$sample"
    "$out/points" "$sample" 1
    # No instrument to talk to: the program reports the failed connection.
    if "$out/control" 127.0.0.1:1 MODE START 2>"$out/control.err"; then
      fail "control succeeded without an instrument"
    fi
    grep -q '^control: connect: ' "$out/control.err" || fail "control did not report the failed connection"
    ;;
  soname)
    for lib in mesapi-mt:7 cmdapi-mt:1; do
      name=${lib%%:*} major=${lib##*:}
      readelf -d "$prefix/lib/lib$name.so" | grep SONAME
      readelf -d "$prefix/lib/lib$name.so" | grep -q "Library soname: \[lib$name.so.$major\]" \
        || fail "lib$name.so has not the SONAME lib$name.so.$major"
    done
    ;;
  subdirectory)
    dir=$work/subdirectory
    rm -rf "$dir"
    # GoogleTest and Benchmark are made impossible to find: embedding must not
    # look for them.
    cmake -S "$src/tests/consumer/subdir" -B "$dir" -G Ninja --no-warn-unused-cli \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DKELVOX_SOURCE_DIR="$src" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
    grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$dir/CMakeCache.txt" || fail "the build type was set for the parent"
    if grep -q -i -e gtest -e 'benchmark::' -e 'replay_' "$dir/build.ninja"; then
      fail "test, benchmark or replay programs are part of the embedding build"
    fi
    cmake --build "$dir"
    "$dir/control_version"
    # The parent's own sources are compiled with the parent's flags only.
    python3 - "$dir/compile_commands.json" "$src/tests/consumer/" <<'PY'
import json, sys
bad = ("-Wall", "-Wextra", "-Werror", "-ffp-contract", "-fsanitize")
for entry in json.load(open(sys.argv[1])):
    if entry["file"].startswith(sys.argv[2]):
        found = [f for f in bad if f in entry["command"]]
        if found:
            sys.exit(f"FAIL: {entry['file']} compiled with {found}")
        print("clean:", entry["file"])
PY
    ;;
  *)
    fail "unknown step $step"
    ;;
esac
