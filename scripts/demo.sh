#!/usr/bin/env bash
# Installs what is missing, builds, and records a five-second microphone demo,
# then shows where the file is and what sox and ffprobe make of it. Without a
# reachable sound server it starts a private one, whose default microphone
# plays an 880 Hz tone, and stops it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

record() {
  local out file pid
  out="$(mktemp -d "${TMPDIR:-/tmp}/tolvar-demo-XXXXXX")"
  file="$out/demo-mic.wav"
  build/tolvar-audio-capture --output-dir "$out" --base-name demo --mic &
  pid=$!
  sleep 5
  # Stopped like the supervising application does: SIGINT to this process only.
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid"
  echo
  echo "The microphone recording is $file"
  soxi -V1 "$file"
  ffprobe -hide_banner -v error -show_entries stream=codec_name,sample_rate,channels,duration \
    -of default=noprint_wrappers=1 "$file"
}

if [[ "${1:-}" == "--record" ]]; then
  record
  exit
fi

scripts/install-deps.sh
scripts/build.sh
if pactl info >/dev/null 2>&1; then
  record
else
  echo "No sound server is reachable: recording from a private one with a test microphone."
  python3 Tests/harness/pulse_test_server.py -- "$0" --record
fi
