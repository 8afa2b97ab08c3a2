#!/usr/bin/env python3
"""A private PipeWire with its PulseAudio-compatible server, for tests.

Starts a session bus (`dbus-daemon --session`), `pipewire`, `wireplumber` and
`pipewire-pulse`, all on their own runtime directory inside a temporary
directory, makes the devices of one named shape through the pulse protocol,
and stops exactly the processes it started, newest first. Clients reach it
through PULSE_SERVER, as with the PulseAudio harness, and see the same
device names, descriptions and tones.

    python3 pipewire_test_server.py [--shape NAME] -- COMMAND ...   run COMMAND against it
    python3 pipewire_test_server.py serve [--shape NAME] --dir DIR  serve until SIGTERM; prints
                                                                    "PULSE_SERVER=..." once ready;
                                                                    SIGUSR1 kills the pulse server and
                                                                    starts it again on the same socket
                                                                    (DIR/restarts counts the restarts)
From Python: `with PipeWireTestServer("normal") as server: server.env ...`

Where PipeWire cannot make what PulseAudio makes, the shape says so:
- pipewire-pulse has no `module-sine`; a tone is a `sox` generator piped
  into `pacat`, pinned to its sink with `node.dont-reconnect` (WirePlumber
  would move it to a new default sink, as PulseAudio does).
- pipewire-pulse has no `module-sine-source`, and a stream can only play
  into a sink; the tone source with no sink behind it is PipeWire's own
  `audiotestsrc`, whose tone is fixed at 440 Hz.
- A remapped source reports float32 samples at the graph's rate (48 kHz),
  whatever format and rate it asks for.
- pactl's load-module and unload-module answer before the devices come or go.
- The shape's devices live in the pulse server, which answers before it has
  made them again after a restart (PulseAudio makes them first). A restart
  here starts the new pulse server on a socket of its own and moves it to
  the clients' socket once the devices are back, so clients reconnect to the
  same devices on both servers.
- "silent" is no sound server at all, the same for both: it is the
  PulseAudio harness's socket that accepts and never answers.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from device_priority import SERVER_NICENESS, take_device_priority
from pulse_test_server import (DESK_MIC_TONE, HEADPHONES_TONE, SPEAKERS_TONE, SilentServer,  # noqa: F401
                               client_env, unreachable_server_env)
from pulse_test_server import main as serve_main

# PipeWire's test source plays this tone and cannot be told another.
SINE_MIC_TONE = 440
SINE_MIC_NAME = f"Sine source at {SINE_MIC_TONE} Hz"
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with_parent():
    """In a started process: it gets SIGTERM should the harness die first, and
    runs at the priority of a desktop's sound server."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    take_device_priority()


# The graph's rate: every remapped source runs at it.
GRAPH_RATE = 48000

HEADSET_MIC_TONE = 550
HEADSET_MIC_SOURCE = ("module-remap-source source_name=headset_mic master=headsetbus.monitor"
                      " rate=48000 channels=1 format=float32le"
                      " source_properties=\"device.description='Headset Microphone'\"")

# A tone player's buffer: a second rides out the moments a busy machine keeps
# the player or the pulse server from their turn (200 ms ran dry under load).
# A tone is the same whenever it was made, so how far ahead it runs is unheard.
_TONE_BUFFER_MS = 1000

# A tone played into a sink for as long as the server runs: (sink, frequency, rate, channels).
_TONE_PLAYERS = {
    "speakers": (SPEAKERS_TONE, 44100, 2),
    "headphones": (HEADPHONES_TONE, 48000, 2),
    "micbus": (DESK_MIC_TONE, 48000, 1),
    "headsetbus": (HEADSET_MIC_TONE, 48000, 1),
}

_SPEAKERS = ("module-null-sink sink_name=speakers rate=44100 channels=2"
             " sink_properties=\"device.description=Speakers device.class=sound\"")
_OUTPUTS = [
    _SPEAKERS,
    "module-null-sink sink_name=headphones rate=48000 channels=2"
    " sink_properties=\"device.description=Headphones device.class=sound\"",
    "tone speakers",
    "tone headphones",
    "default-sink speakers",
]

# A real-time microphone: a tone played into a null sink whose monitor is
# wrapped as an ordinary source, as in the PulseAudio shapes. PipeWire runs
# its graph in small quanta, so no loopback is needed to keep it prompt.
_MICBUS = ("module-null-sink sink_name=micbus rate=48000 channels=1 format=float32le"
           " sink_properties=device.description=MicBus")
_DESK_MIC = ("module-remap-source source_name=desk_mic master=micbus.monitor rate=48000 channels=1"
             " format=float32le source_properties=\"device.description='Desk Microphone'\"")
_MICROPHONES = [
    _MICBUS,
    "tone micbus",
    _DESK_MIC,
    "module-remap-source source_name=cafe_mic master=micbus.monitor"
    " rate=44100 format=s16le channels=2 channel_map=front-left,front-right master_channel_map=mono,mono"
    " source_properties=\"device.description='Café Mic / USB'\"",
    "sine-source",
    "default-source desk_mic",
]

# A headset's microphone with a tone of its own, which a test can unplug
# (unload its remap source) and plug in again (load HEADSET_MIC_SOURCE).
_HEADSET = [
    "module-null-sink sink_name=headsetbus rate=48000 channels=1 format=float32le"
    " sink_properties=device.description=HeadsetBus",
    "tone headsetbus",
    HEADSET_MIC_SOURCE,
]

SHAPES = {
    # Two outputs with different tones and three microphones.
    "normal": _OUTPUTS + _MICROPHONES,
    # The default input is the speakers' monitor, which is not a microphone.
    "monitor-default": _OUTPUTS + _MICROPHONES + ["default-source speakers.monitor"],
    # The microphones and a headset; the desk microphone is the default input.
    "headset": _OUTPUTS + _MICROPHONES + _HEADSET + ["default-source desk_mic"],
    # The same, with the speakers' monitor as the default input.
    "headset-monitor-default": _OUTPUTS + _MICROPHONES + _HEADSET + ["default-source speakers.monitor"],
    # For measuring: one output with a tone and one real-time microphone.
    "bench": [_SPEAKERS, "tone speakers", _MICBUS, "tone micbus", _DESK_MIC,
              "default-sink speakers", "default-source desk_mic"],
    # A microphone but nothing to play to.
    "no-sink": ["sine-source", "default-source sine_mic"],
    # Outputs only: the sinks' monitors are the only sources.
    "outputs-only": _OUTPUTS,
    # Neither sinks nor sources.
    "empty": [],
}

# The graph's threads run at real-time priority, as a desktop's real-time
# broker sets them: at an ordinary one a busy machine makes them late for
# their cycles and every stream of the graph drops a quantum of audio at once.
# Without the right to it they run as they are.
_REAL_TIME = ("{ name = libpipewire-module-rt args = { nice.level = %d rt.prio = 88 }"
              " flags = [ ifexists nofail ] }" % SERVER_NICENESS)

_PIPEWIRE_CONF = """\
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = %(rate)d
    # Quanta of about 43 ms: under load smaller ones missed their turn and
    # dropped audio.
    default.clock.quantum = 2048
    default.clock.min-quantum = 2048
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    audiotestsrc = audiotestsrc/libspa-audiotestsrc
    support.* = support/libspa-support
}
context.modules = [
    %(real_time)s
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
]
""" % {"rate": GRAPH_RATE, "real_time": _REAL_TIME}

# No `module-always-sink`: a shape without outputs must stay without them.
_PULSE_CONF = """\
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    %(real_time)s
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = {
    server.address = [ "unix:%(socket)s" ]
}
"""

# Our WirePlumber manages only what the tests make: no sound cards, cameras
# or Bluetooth devices of the machine it runs on. Loaded after the packaged
# settings and before they are acted on.
_WIREPLUMBER_MAIN = """\
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
"""
_WIREPLUMBER_BLUETOOTH = "bluez_monitor.enabled = false\n"


class PipeWireTestServer:
    def __init__(self, shape="normal", directory=None):
        if shape not in SHAPES:
            raise ValueError(f"unknown shape {shape!r}; known: {', '.join(SHAPES)}")
        self.shape = shape
        self._own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="tolvar-pipewire-")
        self.runtime = os.path.join(self.dir, "xdg-runtime")
        self.socket = os.path.join(self.runtime, "pulse", "native")
        # Where a restarted pulse server listens until its devices are back.
        self._next_socket = self.socket + "-next"
        # Every process started, oldest first; stopped newest first.
        self.processes = []
        # The server's own processes, which must keep running; a tone player
        # ends with its sink.
        self.daemons = []
        self._pulse = None
        self._bus_address = None

    def alive(self):
        return all(process.poll() is None for process in self.daemons)

    @property
    def server(self):
        return "unix:" + self.socket

    @property
    def env(self):
        """The environment for a client of this server (and nothing else)."""
        return client_env(self.server, self.dir)

    def _server_env(self):
        """The environment of the servers: their own runtime, configuration and state."""
        env = dict(os.environ)
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_CONFIG_DIR", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        env["XDG_STATE_HOME"] = os.path.join(self.dir, "state")
        env["PIPEWIRE_LOG_SYSTEMD"] = "false"
        if self._bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self._bus_address
        return env

    def start(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        try:
            self._write_configuration()
            self._start_bus()
            self._spawn("pipewire", ["pipewire", "-c", os.path.join(self.dir, "pipewire.conf")])
            # WirePlumber gives up at once when PipeWire does not answer yet.
            listening = os.path.join(self.runtime, "pipewire-0")
            self._wait(deadline, "PipeWire to listen", lambda: os.path.exists(listening))
            self._spawn("wireplumber", ["wireplumber"])
            self._start_pulse(deadline)
        except BaseException:
            self.stop()
            raise
        return self

    def _start_pulse(self, deadline, socket_path=None):
        """Starts the pulse server on `socket_path` (the clients' socket by
        default) and makes the shape's devices through it."""
        socket_path = socket_path or self.socket
        config = os.path.join(self.dir, os.path.basename(socket_path) + ".conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(_PULSE_CONF % {"socket": os.path.basename(socket_path), "real_time": _REAL_TIME})
        final_socket, self.socket = self.socket, socket_path
        try:
            self._pulse = self._spawn("pipewire-pulse", ["pipewire-pulse", "-c", config])
            self._make_shape(deadline)
        finally:
            self.socket = final_socket
        if socket_path != self.socket:
            os.rename(socket_path, self.socket)

    def _make_shape(self, deadline):
        self._wait(deadline, "the pulse server to answer", self._answers)
        # The default devices live in WirePlumber's metadata: without it a
        # default set now would be lost.
        self._wait(deadline, "WirePlumber's metadata", self._has_default_metadata)
        for line in SHAPES[self.shape]:
            self._make(line)
        self._wait(deadline, "the shape's devices", self._shape_is_ready)

    def kill(self):
        """Kills the pulse server at once (as a crash would); its socket stays
        for a restart. The devices it made and the tones playing into them go
        with it, as with PulseAudio; PipeWire's own test source stays, as a
        sound card would."""
        for process in reversed(self.processes):
            if process is self._pulse or process not in self.daemons:
                if process.poll() is None:
                    process.kill()
                process.wait()
        self.processes = [process for process in self.processes if process.poll() is None]
        self.daemons = [process for process in self.daemons if process.poll() is None]

    def pause(self):
        """Stops the pulse server's process where it is (SIGSTOP): clients
        still connect, as the system queues them, but nothing answers until
        resume()."""
        self._pulse.send_signal(signal.SIGSTOP)

    def resume(self):
        self._pulse.send_signal(signal.SIGCONT)

    def restart(self, timeout=30.0):
        """Kills the pulse server and starts it again on the same socket, with the shape's devices."""
        self.kill()
        try:
            self._start_pulse(time.monotonic() + timeout, self._next_socket)
        except BaseException:
            self.stop()
            raise
        return self

    def _write_configuration(self):
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        for sub in ("runtime", "state"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        files = {
            "pipewire.conf": _PIPEWIRE_CONF,
            "config/wireplumber/main.lua.d/60-tolvar-private.lua": _WIREPLUMBER_MAIN,
            "config/wireplumber/bluetooth.lua.d/60-tolvar-private.lua": _WIREPLUMBER_BLUETOOTH,
        }
        for name, text in files.items():
            path = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    def _start_bus(self):
        read_end, write_end = os.pipe()
        try:
            self._spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                        f"--print-address={write_end}"], pass_fds=(write_end,))
            os.close(write_end)
            write_end = None
            with os.fdopen(read_end, "r") as address:
                read_end = None
                self._bus_address = address.readline().strip()
        finally:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
        if not self._bus_address:
            raise RuntimeError("dbus-daemon did not start: " + self.log())

    def _spawn(self, name, argv, env=None, stdin=subprocess.DEVNULL, stdout=None, pass_fds=(), daemon=True):
        """Starts one process of this server, its output in NAME.log, and keeps it to stop."""
        log = open(os.path.join(self.dir, name + ".log"), "ab")
        try:
            process = subprocess.Popen(argv, env=env or self._server_env(), stdin=stdin,
                                       stdout=stdout or log, stderr=log, pass_fds=pass_fds,
                                       preexec_fn=_end_with_parent)
        finally:
            log.close()
        self.processes.append(process)
        if daemon:
            self.daemons.append(process)
        return process

    def _wait(self, deadline, what, condition):
        while time.monotonic() < deadline:
            for process in self.daemons:
                if process.poll() is not None:
                    raise RuntimeError(f"{process.args[0]} exited with {process.returncode}: {self.log()}")
            if condition():
                return
            time.sleep(0.05)
        raise RuntimeError(f"timed out waiting for {what}: {self.log()}")

    def _answers(self):
        return os.path.exists(self.socket) and self._quiet(["pactl", "info"], self.env)

    def _has_default_metadata(self):
        result = subprocess.run(["pw-metadata", "-n", "default"], env=self._server_env(), capture_output=True,
                                text=True, timeout=5)
        return result.returncode == 0 and "Found \"default\" metadata" in result.stdout

    def _shape_is_ready(self):
        """Every device of the shape is there, every tone plays, and the
        defaults are the shape's last word."""
        listed = {"sink": self._names("sinks"), "source": self._names("sources")}
        defaults = {}
        for line in SHAPES[self.shape]:
            kind, _, argument = line.partition(" ")
            made = re.search(r"(sink|source)_name=(\S+)", argument) if kind.startswith("module-") else None
            if made and made.group(2) not in listed[made.group(1)]:
                return False
            if kind == "sine-source" and "sine_mic" not in listed["source"]:
                return False
            if kind.startswith("default-"):
                defaults[kind] = argument
        tones = sum(line.startswith("tone ") for line in SHAPES[self.shape])
        if len(self.pactl("list", "short", "sink-inputs").splitlines()) < tones:
            return False
        return all(self.pactl("get-" + kind).strip() == name for kind, name in defaults.items())

    def _names(self, kind):
        return [line.split("\t")[1] for line in self.pactl("list", "short", kind).splitlines()]

    @staticmethod
    def _quiet(argv, env):
        try:
            return subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def _make(self, line):
        kind, _, argument = line.partition(" ")
        if kind.startswith("module-"):
            # pactl joins its arguments with spaces: one argument keeps the quoting as written.
            self.pactl("load-module", kind, argument)
        elif kind == "tone":
            self._play_tone(argument)
        elif kind == "sine-source":
            self._make_sine_source()
        elif kind in ("default-sink", "default-source"):
            self.pactl(f"set-{kind}", argument)
        else:
            raise ValueError("unknown shape line " + line)

    def _play_tone(self, sink):
        frequency, rate, channels = _TONE_PLAYERS[sink]
        # Amplitude 0.5, as PulseAudio's module-sine; for longer than any test runs.
        generator = self._spawn(f"tone-{sink}", [
            "sox", "-q", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", "-e", "signed-integer",
            "-t", "raw", "-", "synth", "86400", "sine", str(frequency), "vol", "0.5"], stdout=subprocess.PIPE, daemon=False)
        self._spawn(f"tone-{sink}", [
            "pacat", "--playback", "--raw", f"--device={sink}", f"--rate={rate}", f"--channels={channels}",
            "--format=s16le", f"--latency-msec={_TONE_BUFFER_MS}", "--property=node.dont-reconnect=true"],
            env=self.env, stdin=generator.stdout, daemon=False)
        generator.stdout.close()  # the player's now; the generator ends when the player does

    def _make_sine_source(self):
        # PipeWire keeps it across a restart of the pulse server.
        if "sine_mic" in self._names("sources"):
            return
        self._quiet_or_fail(["pw-cli", "create-node", "adapter",
                             "{ factory.name = audiotestsrc node.name = sine_mic"
                             f" node.description = \"{SINE_MIC_NAME}\" media.class = Audio/Source"
                             f" audio.rate = {GRAPH_RATE} object.linger = true }}"])

    def _quiet_or_fail(self, argv):
        result = subprocess.run(argv, env=self._server_env(), capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed: {result.stderr}")

    def pactl(self, *args):
        """Runs pactl against this server and returns its standard output."""
        return subprocess.run(["pactl", *args], env=self.env, check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def log(self):
        text = []
        for name in sorted(os.listdir(self.dir)) if os.path.isdir(self.dir) else []:
            if name.endswith(".log"):
                with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
                    text.append(f"--- {name}\n{f.read()[-4000:]}")
        return "\n".join(text)

    def stop(self):
        """Stops every process this server started, newest first, by its id."""
        self.daemons = []
        while self.processes:
            process = self.processes.pop()
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    return serve_main(argv, PipeWireTestServer, SHAPES, "Run a private PipeWire with its pulse server.")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
