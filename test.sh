#!/usr/bin/env bash
# Installs what is missing, builds every test with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs them all, builds the server as run.sh does
# with warnings as errors, then runs each fuzz target for 30 s.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=${TAVO_JOBS:-$(nproc)}
"$here/tools/install-deps.sh"

build="$here/build/test"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error

# The release build keeps its warnings at none: only the program and the libraries it links.
release="$here/build/release-check"
cmake -S "$here" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF -DTAVO_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$release" --target tavo-server -j "$jobs"

fuzz="$here/build/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVO_SANITIZE=ON -DTAVO_FUZZ=ON >/dev/null
cmake --build "$fuzz" -j "$jobs"
"$here/tools/run-fuzzers.sh" "$fuzz" "${TAVO_FUZZ_SECONDS:-30}"
