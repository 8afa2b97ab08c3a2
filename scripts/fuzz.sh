#!/usr/bin/env bash
# Builds the parser's libFuzzer target with clang and runs it for the given
# number of seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVAR_TESTS=OFF -DTOLVAR_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target command_line_fuzzer
mkdir -p build-fuzz/corpus
build-fuzz/fuzz/command_line_fuzzer -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/seeds
