#!/usr/bin/env bash
# Configures and builds into ./build; with --tests, the tests too.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
if [[ "${1:-}" == "--tests" ]]; then
  tests=ON
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_TESTS="$tests" >/dev/null
cmake --build build -j "$(nproc)"
