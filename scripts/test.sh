#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests, backend
# and end-to-end tests against private PulseAudio and PipeWire servers (`ctest
# -L pulseaudio`, `ctest -L pipewire`), the install and the Debian package,
# a bounded fuzz run of the command-line parser, and the unit and backend
# tests again under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh --tests
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/fuzz.sh 60
scripts/test-sanitizers.sh
