#!/usr/bin/env bash
# Installs the Debian packages needed to build tolvar-audio-capture, and with
# --test those to test it, with --package those to make its Debian package,
# with --bench those to benchmark it. Skips what is present; works as root or
# through sudo.
set -euo pipefail

build_packages=(
  build-essential cmake pkg-config
  libpulse-dev libvo-aacenc-dev libsndfile1-dev
  nlohmann-json3-dev libasio-dev libsystemd-dev libspeexdsp-dev
)
# A private sound server and the tools that decode and measure what we wrote
# (the demo shows a recording through them too).
run_packages=(pulseaudio pulseaudio-utils python3 ffmpeg sox)
# dpkg-shlibdeps (dpkg-dev) and file find the package's dependencies.
package_packages=(dpkg-dev file)
# The sanitizers' runtimes (libasan8, libubsan1, libtsan2) come with g++.
test_packages=(
  googletest libgtest-dev libgmock-dev
  bash-completion zsh fish clang libclang-rt-dev
  # Slows and fails the tool's own system calls; unshare (util-linux) gives
  # a test its own mounts.
  strace util-linux
  # The same tests against a private PipeWire: its pulse server, session
  # manager (which wants a session bus) and tools.
  pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon
  # Other clients that must read the system track: their own MPEG-4
  # parsers and AAC decoders.
  atomicparsley faad mediainfo
  gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # The installed manual page is rendered; the package is built, read and
  # checked against Debian's policy.
  man-db lintian "${package_packages[@]}"
)

# GNU time reports the live benchmark's peak memory of each recorder.
bench_packages=(libbenchmark-dev espeak-ng time)

wanted=("${build_packages[@]}" "${run_packages[@]}")
case "${1:-}" in
  --test) wanted+=("${test_packages[@]}") ;;
  --package) wanted+=("${package_packages[@]}") ;;
  --bench) wanted+=("${bench_packages[@]}") ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

# PipeWire's pulse server and session manager, newly installed beside a
# PulseAudio the desktop already runs: Debian enables their user units for
# every user at the next login, where they would take the pulse socket from
# PulseAudio. The tests start the programs themselves and need no unit.
competing_units=()
if dpkg-query -W -f='${Status}' pulseaudio 2>/dev/null | grep -q "install ok installed"; then
  for package in "${missing[@]}"; do
    case "$package" in
      pipewire-pulse) competing_units+=(pipewire-pulse.service pipewire-pulse.socket) ;;
      wireplumber) competing_units+=(wireplumber.service) ;;
    esac
  done
fi

echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"

if ((${#competing_units[@]} > 0)) && command -v systemctl >/dev/null; then
  "${sudo[@]}" systemctl --global mask "${competing_units[@]}"
  echo "PulseAudio stays your sound server: masked for every user ${competing_units[*]}," \
    "which the tests do not need. To move to PipeWire later:" \
    "sudo systemctl --global unmask ${competing_units[*]}"
fi
