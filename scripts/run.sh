#!/usr/bin/env bash
# Builds Velmora and starts its window (it needs a graphical session).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/bin/velmora "$@"
