#!/usr/bin/env python3
"""A microphone whose clock runs at a deliberately wrong rate, on a private server.

A `module-pipe-source` reads a FIFO; a writer process feeds it
`rate x (1 + drift_ppm / 1e6)` frames per second of the monotonic clock,
the way a device whose crystal is off delivers them. What it writes is a
tone whose frequency holds in wall time: a recording that keeps to the clock
shows `tone` Hz at its nominal rate, one that counts the device's frames shows
`tone / (1 + drift)`, so counting cycles between two points of a file tells
how much wall time they span.

The pipe source only reads its FIFO while something records from it. While
nothing does, the writer keeps its pace and keeps only the latest second of
what did not fit, dropping older audio as a device overflows; the FIFO itself
is kept small, so at most a few tens of milliseconds of old audio wait in it
when a recording starts. While something records, that second of slack rides
out a server that is slow to read, so no frame is lost.

    with PulseTestServer("outputs-only") as server, PacedSource(server, drift_ppm=500) as mic:
        ... record from mic.name ...

    python3 paced_source.py write --fifo PATH [--rate R] [--drift-ppm P] [--tone HZ]
        the writer alone, until SIGTERM
"""
import argparse
import array
import fcntl
import math
import os
import signal
import subprocess
import sys
import time

# Feeding granularity: short enough that the source sees a steady stream.
_STEP_SECONDS = 0.005
# F_SETPIPE_SZ from <fcntl.h> (Python < 3.10 lacks the name); the kernel rounds up to a page.
_SET_PIPE_SIZE = getattr(fcntl, "F_SETPIPE_SZ", 1031)
_PIPE_BYTES = 4096
_BACKLOG_SECONDS = 1.0
_AMPLITUDE = 0.5
_S16_FULL_SCALE = 32767


class PacedSource:
    """A mono s16 source `name` on `server` that runs `drift_ppm` fast (negative: slow)."""

    def __init__(self, server, name="paced_mic", rate=48000, drift_ppm=500.0, tone=1000.0):
        self.server = server
        self.name = name
        self.rate = rate
        self.drift_ppm = drift_ppm
        self.tone = tone
        self.fifo = os.path.join(server.dir, name + ".fifo")
        self._module = None
        self._writer = None

    @property
    def real_rate(self):
        """Frames the source delivers per second of the monotonic clock."""
        return self.rate * (1 + self.drift_ppm / 1e6)

    def start(self):
        # The module creates the FIFO and opens it for reading and writing, so
        # the writer's open never waits for a reader.
        self._module = self.server.pactl(
            "load-module", "module-pipe-source", f"source_name={self.name}", f"file={self.fifo}",
            "format=s16le", f"rate={self.rate}", "channels=1",
            f"source_properties=device.description={self.name}").strip()
        self._writer = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "write", "--fifo", self.fifo,
             "--rate", str(self.rate), "--drift-ppm", str(self.drift_ppm), "--tone", str(self.tone)],
            stdin=subprocess.DEVNULL)
        return self

    def stop(self):
        if self._writer is not None and self._writer.poll() is None:
            self._writer.terminate()
            self._writer.wait(timeout=10)
        self._writer = None
        if self._module is not None and self.server.process is not None:
            self.server.pactl("unload-module", self._module)
        self._module = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _open_fifo(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"no FIFO at {path}")
        time.sleep(0.01)
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    fcntl.fcntl(fd, _SET_PIPE_SIZE, _PIPE_BYTES)
    return fd


def _tone_block(first, count, real_rate, tone):
    """Frames `first`..`first + count` as s16: frame n sounds at n / real_rate s of wall time."""
    step = 2 * math.pi * tone / real_rate
    return array.array("h", (round(_AMPLITUDE * _S16_FULL_SCALE * math.sin(step * n))
                             for n in range(first, first + count))).tobytes()


def _write_some(fd, data):
    """Writes what the FIFO takes now; returns what is left. Writes of at most
    PIPE_BUF bytes go in whole or not at all, so frames are never split."""
    while data:
        try:
            written = os.write(fd, data[:_PIPE_BYTES])
        except BlockingIOError:
            break
        data = data[written:]
    return data


def write(fifo, rate, drift_ppm, tone):
    real_rate = rate * (1 + drift_ppm / 1e6)
    backlog_bytes = int(_BACKLOG_SECONDS * real_rate) * 2
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    fd = _open_fifo(fifo)
    start = time.monotonic()
    sent = 0
    pending = b""
    try:
        while not stop:
            due = int((time.monotonic() - start) * real_rate)
            if due > sent:
                pending += _tone_block(sent, due - sent, real_rate, tone)
                sent = due
            try:
                pending = _write_some(fd, pending)
            except BrokenPipeError:
                return 0  # the source is gone: nothing left to feed
            if len(pending) > backlog_bytes:
                pending = pending[len(pending) - backlog_bytes:]
            time.sleep(_STEP_SECONDS)
    finally:
        os.close(fd)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Feed a pipe source at a wrong rate.")
    parser.add_argument("mode", choices=["write"])
    parser.add_argument("--fifo", required=True)
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--drift-ppm", type=float, default=500.0)
    parser.add_argument("--tone", type=float, default=1000.0)
    args = parser.parse_args(argv)
    return write(args.fifo, args.rate, args.drift_ppm, args.tone)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
