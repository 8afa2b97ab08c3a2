#!/usr/bin/env bash
# Installs what is missing, builds, and shows the tool's help.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build/tolvar-audio-capture --help
