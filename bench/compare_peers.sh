#!/usr/bin/env bash
# Our writers beside peer tools doing the same jobs: one minute of a tone into
# an AAC-LC 128 kb/s mono M4A (ffmpeg) and into a 48 kHz float WAV (sox).
# Informative only; nothing here passes or fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=OFF -DTOLVAR_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target writer_benchmarks
build-bench/bench/writer_benchmarks --benchmark_min_time=2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
peer() {
  local label=$1; shift
  local TIMEFORMAT="%-34s %%R s wall, %%U s user"
  TIMEFORMAT=$(printf "$TIMEFORMAT" "$label")
  time "$@" >/dev/null 2>&1
}
peer "ffmpeg aac 128k mono, 60 s" ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 \
  -ac 1 -c:a aac -b:a 128k "$work/peer.m4a"
peer "sox float wav 48 kHz mono, 60 s" sox -n -r 48000 -c 1 -e floating-point -b 32 "$work/peer.wav" synth 60 sine 880
