#!/usr/bin/env bash
# Installs what is missing, builds, and records a five-second demo of both
# tracks, the computer's audio output and the microphone, then shows where the
# files are and what sox and ffprobe make of them. Without a reachable sound
# server it starts a private one, whose default output plays a 440 Hz tone and
# whose default microphone an 880 Hz one, and stops it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

record() {
  local out file system pid
  out="$(mktemp -d "${TMPDIR:-/tmp}/tolvar-demo-XXXXXX")"
  file="$out/demo-mic.wav"
  system="$out/demo-system.m4a"
  build/tolvar-audio-capture --output-dir "$out" --base-name demo --system-audio --mic &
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
  echo
  echo "The system audio recording is $system"
  ffprobe -hide_banner -v error -show_entries stream=codec_name,profile,sample_rate,channels:format=duration \
    -of default=noprint_wrappers=1 "$system"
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
