#!/usr/bin/env bash
# Builds Velmora and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
cmake --build build/release -j "$(nproc)"
if [ -x build/release/app/velmora ]; then
  exec build/release/app/velmora "$@"
fi
echo "Velmora's libraries are built; the window is not there yet."
