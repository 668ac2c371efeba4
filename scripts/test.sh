#!/usr/bin/env bash
# Builds everything warning-free and runs every test: once in a plain build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer; and builds the configuration scripts/run.sh
# uses, warning-free as well.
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
