#!/usr/bin/env bash
# Builds everything warning-free and runs every test: once in a plain build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer; builds the configuration scripts/run.sh uses,
# warning-free as well; and builds and packages the command line without the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVELMORA_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF

# The programs as scripts/run.sh builds them: a Release build optimises otherwise and so warns
# otherwise. A folder of its own keeps run.sh's settings as they are.
cmake -S . -B build/release-werror -G Ninja -DVELMORA_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
cmake --build build/release-werror -j "$jobs"

# The command line alone, as a machine without a display builds it: no Qt looked for, and the
# one package it makes, velmora-cli, checked as the package test checks it.
cmake -S . -B build/cli-only -G Ninja -DVELMORA_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_GUI=OFF -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
cmake --build build/cli-only -j "$jobs"
tests/packaging/package_test.sh build/cli-only "$PWD" cli
