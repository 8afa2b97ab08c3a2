#!/usr/bin/env python3
"""A private PulseAudio server for tests and the demo.

Starts `pulseaudio` on its own socket in a temporary directory, loads the
modules of one named shape, and stops exactly the process it started.

    python3 pulse_test_server.py [--shape NAME] -- COMMAND ...   run COMMAND against it
    python3 pulse_test_server.py serve [--shape NAME] --dir DIR  serve until SIGTERM; prints
                                                                 "PULSE_SERVER=..." once ready;
                                                                 SIGUSR1 kills the server and starts
                                                                 it again on the same socket
                                                                 (DIR/restarts counts the restarts)
    The shape "silent" is no sound server: a socket that accepts connections
    and never answers.
From Python: `with PulseTestServer("normal") as server: server.env ...`
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Tones of the shapes, in Hz, so tests can tell the sources apart.
SPEAKERS_TONE = 440
HEADPHONES_TONE = 660
DESK_MIC_TONE = 880
SINE_MIC_TONE = 1000
HEADSET_MIC_TONE = 550

_OUTPUTS = [
    "load-module module-null-sink sink_name=speakers rate=44100 channels=2"
    " sink_properties=\"device.description=Speakers device.class=sound\"",
    "load-module module-null-sink sink_name=headphones rate=48000 channels=2"
    " sink_properties=\"device.description=Headphones device.class=sound\"",
    f"load-module module-sine sink=speakers frequency={SPEAKERS_TONE}",
    f"load-module module-sine sink=headphones frequency={HEADPHONES_TONE}",
    "set-default-sink speakers",
]

# A real-time microphone: a tone rendered into a null sink whose monitor is
# wrapped as an ordinary source. That sink is marked abstract, so the server
# never prefers it as the default output over the two real-looking ones. module-sine-source runs up to ~2 s ahead of
# real time, so it only serves where length does not matter.
_MICROPHONES = [
    "load-module module-null-sink sink_name=micbus rate=48000 channels=1 format=float32le"
    " sink_properties=device.description=MicBus",
    f"load-module module-sine sink=micbus frequency={DESK_MIC_TONE}",
    "load-module module-remap-source source_name=desk_mic master=micbus.monitor"
    " rate=48000 channels=1 format=float32le"
    " source_properties=\"device.description='Desk Microphone'\"",
    "load-module module-remap-source source_name=cafe_mic master=micbus.monitor"
    " rate=44100 format=s16le channels=2 channel_map=front-left,front-right master_channel_map=mono,mono"
    " source_properties=\"device.description='Café Mic / USB'\"",
    f"load-module module-sine-source source_name=sine_mic rate=48000 frequency={SINE_MIC_TONE}",
    # A null sink renders in blocks of up to 2 s unless something records its
    # monitor at low latency; this loopback does, so the microphones deliver
    # from the moment a client connects, like real ones.
    "load-module module-null-sink sink_name=micbus_drain rate=48000 channels=1"
    " sink_properties=device.description=MicBusDrain",
    "load-module module-loopback source=micbus.monitor sink=micbus_drain latency_msec=20",
    # Restarts the bus's clock, ending the 2 s block it began at load.
    "suspend-sink micbus 1",
    "suspend-sink micbus 0",
    "set-default-source desk_mic",
]

# A second real-time microphone with a tone of its own, as a headset that can
# be unplugged (unload its remap source) and plugged in again (load it again
# with HEADSET_MIC_SOURCE).
HEADSET_MIC_SOURCE = ("module-remap-source source_name=headset_mic master=headsetbus.monitor"
                      " rate=48000 channels=1 format=float32le"
                      " source_properties=\"device.description='Headset Microphone'\"")
_HEADSET = [
    "load-module module-null-sink sink_name=headsetbus rate=48000 channels=1 format=float32le"
    " sink_properties=device.description=HeadsetBus",
    f"load-module module-sine sink=headsetbus frequency={HEADSET_MIC_TONE}",
    "load-module module-null-sink sink_name=headsetbus_drain rate=48000 channels=1"
    " sink_properties=device.description=HeadsetBusDrain",
    "load-module module-loopback source=headsetbus.monitor sink=headsetbus_drain latency_msec=20",
    "suspend-sink headsetbus 1",
    "suspend-sink headsetbus 0",
    "load-module " + HEADSET_MIC_SOURCE,
]

SHAPES = {
    # Two outputs with different tones and three microphones.
    "normal": _OUTPUTS + _MICROPHONES,
    # The default input is the speakers' monitor, which is not a microphone.
    "monitor-default": _OUTPUTS + _MICROPHONES + ["set-default-source speakers.monitor"],
    # The microphones and a headset; the desk microphone is the default input.
    "headset": _OUTPUTS + _MICROPHONES + _HEADSET,
    # The same, with the speakers' monitor as the default input.
    "headset-monitor-default": _OUTPUTS + _MICROPHONES + _HEADSET + ["set-default-source speakers.monitor"],
    # For measuring: one output with a tone and one real-time microphone,
    # nothing else running (no loopback holding a sink at a low latency).
    "bench": [
        "load-module module-null-sink sink_name=speakers rate=44100 channels=2"
        " sink_properties=\"device.description=Speakers device.class=sound\"",
        f"load-module module-sine sink=speakers frequency={SPEAKERS_TONE}",
        "load-module module-null-sink sink_name=micbus rate=48000 channels=1 format=float32le"
        " sink_properties=device.description=MicBus",
        f"load-module module-sine sink=micbus frequency={DESK_MIC_TONE}",
        "load-module module-remap-source source_name=desk_mic master=micbus.monitor"
        " rate=48000 channels=1 format=float32le"
        " source_properties=\"device.description='Desk Microphone'\"",
        "set-default-sink speakers",
        "set-default-source desk_mic",
    ],
    # Microphones but nothing to play to.
    "no-sink": [
        f"load-module module-sine-source source_name=sine_mic rate=48000 frequency={SINE_MIC_TONE}",
        "set-default-source sine_mic",
    ],
    # Outputs only: the sinks' monitors are the only sources.
    "outputs-only": _OUTPUTS,
    # Neither sinks nor sources.
    "empty": [],
}


def client_env(server, directory):
    """The environment for a client of the private server at `server`, whose
    state lives in `directory`, and of no other."""
    env = dict(os.environ)
    env["PULSE_SERVER"] = server
    env["PULSE_RUNTIME_PATH"] = os.path.join(directory, "runtime")
    env["PULSE_STATE_PATH"] = os.path.join(directory, "state")
    env["PULSE_COOKIE"] = os.path.join(directory, "cookie")
    env.pop("PULSE_SINK", None)
    env.pop("PULSE_SOURCE", None)
    return env


class PulseTestServer:
    def __init__(self, shape="normal", directory=None):
        if shape not in SHAPES:
            raise ValueError(f"unknown shape {shape!r}; known: {', '.join(SHAPES)}")
        self.shape = shape
        self._own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="tolvar-pulse-")
        self.socket = os.path.join(self.dir, "native")
        self.process = None

    @property
    def server(self):
        return "unix:" + self.socket

    def alive(self):
        return self.process is not None and self.process.poll() is None

    @property
    def env(self):
        """The environment for a client of this server (and nothing else)."""
        return client_env(self.server, self.dir)

    def start(self, timeout=15.0):
        for sub in ("runtime", "state"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        config = os.path.join(self.dir, "server.pa")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n")
            for line in SHAPES[self.shape]:
                f.write(line + "\n")
        log = open(os.path.join(self.dir, "server.log"), "wb")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "-F", config, "--exit-idle-time=-1", "--daemonize=no",
             "--use-pid-file=no", "--disallow-exit", "--log-target=stderr", "--log-level=error"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"pulseaudio exited with {self.process.returncode}: {self.log()}")
            if os.path.exists(self.socket) and self._answers():
                return self
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("pulseaudio did not become ready: " + self.log())

    def _answers(self):
        return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=5).returncode == 0

    def pactl(self, *args):
        """Runs pactl against this server and returns its standard output."""
        return subprocess.run(["pactl", *args], env=self.env, check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def kill(self):
        """Kills the server at once (as a crash would); its socket stays for a restart."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def pause(self):
        """Stops the server's process where it is (SIGSTOP): clients still
        connect, as the system queues them, but nothing answers until resume()."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def restart(self):
        """Kills the server and starts it again on the same socket."""
        self.kill()
        return self.start()

    def log(self):
        try:
            with open(os.path.join(self.dir, "server.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class SilentServer:
    """A socket that accepts sound-server clients and never answers them."""

    def __init__(self, directory):
        self.socket = os.path.join(directory, "native")
        self._listener = None
        self._clients = []

    @property
    def server(self):
        return "unix:" + self.socket

    def env(self):
        env = dict(os.environ)
        env["PULSE_SERVER"] = self.server
        return env

    def start(self):
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket)
        self._listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._clients.append(client)

    def stop(self):
        if self._listener is not None:
            self._listener.shutdown(socket.SHUT_RDWR)
            self._listener.close()
            self._listener = None
        for client in self._clients:
            client.close()
        self._clients = []
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def unreachable_server_env(directory):
    """An environment whose PULSE_SERVER names a socket nobody listens on."""
    env = dict(os.environ)
    env["PULSE_SERVER"] = "unix:" + os.path.join(directory, "no-server-here")
    return env


def serve_silent(directory):
    server = SilentServer(directory).start()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    print("PULSE_SERVER=" + server.server, flush=True)
    try:
        while not stop:
            time.sleep(0.2)
    finally:
        server.stop()
    return 0


def serve(server, directory):
    """Runs `server` until SIGTERM or SIGINT or until it dies, restarting it on
    SIGUSR1 and counting the restarts in DIR/restarts for whoever sent them."""
    stop = []
    restarts = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    signal.signal(signal.SIGUSR1, lambda *_: restarts.append(True))
    server.start()
    print("PULSE_SERVER=" + server.server, flush=True)
    restarted = 0
    try:
        while not stop and server.alive():
            if restarts:
                restarts.clear()
                server.restart()
                restarted += 1
                with open(os.path.join(directory, "restarts"), "w", encoding="utf-8") as f:
                    f.write(str(restarted))
            time.sleep(0.05)
    finally:
        server.stop()
    return 0


def main(argv, server_class=None, shapes=None, description="Run a private PulseAudio server."):
    """`run --shape S -- COMMAND` runs COMMAND against a server of shape S;
    `serve --shape S --dir DIR` runs one until told to stop (see serve)."""
    server_class = server_class or PulseTestServer
    shapes = shapes or SHAPES
    command = []
    if "--" in argv:
        split = argv.index("--")
        argv, command = argv[:split], argv[split + 1:]
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("mode", nargs="?", choices=["run", "serve"], default="run")
    parser.add_argument("--shape", default="normal", choices=sorted(shapes) + ["silent"])
    parser.add_argument("--dir", help="directory for the sockets and state (serve mode)")
    args = parser.parse_args(argv)
    if args.mode == "serve":
        if not args.dir:
            parser.error("serve needs --dir")
        if args.shape == "silent":
            return serve_silent(args.dir)
        return serve(server_class(args.shape, args.dir), args.dir)
    if not command:
        parser.error("run needs a command after --")
    with server_class(args.shape) as server:
        return subprocess.run(command, env=server.env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
