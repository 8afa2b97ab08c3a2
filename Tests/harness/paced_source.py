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
nothing does, the writer keeps its pace but drops what it makes, as a device
overflows, and keeps the FIFO nearly empty, so a recording starts with at most
a few milliseconds of old audio. While something records, up to a second of
audio waits for a server that is slow to read, so no frame is lost to a
hiccup.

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
import struct
import sys
import termios
import time

from paced_pipe import PacedPipe, wait_for_fifo

# Feeding granularity: short enough that the source sees a steady stream.
_STEP_SECONDS = 0.005
# F_SETPIPE_SZ from <fcntl.h> (Python < 3.10 lacks the name); the kernel rounds up to a page.
_SET_PIPE_SIZE = getattr(fcntl, "F_SETPIPE_SZ", 1031)
_PIPE_BYTES = 4096
_FRAME_BYTES = 2
# What the FIFO may hold while nobody reads it: a few milliseconds.
_IDLE_PIPE_BYTES = 480
# Audio kept for a reader that is late, and how long the FIFO may sit
# untouched before nobody is taken to be reading.
_SLACK_SECONDS = 1.0
_ABSENT_AFTER_SECONDS = 0.5
_AMPLITUDE = 0.5
_S16_FULL_SCALE = 32767


class PacedSource(PacedPipe):
    """A mono s16 source `name` on `server` that runs `drift_ppm` fast (negative: slow)."""

    def __init__(self, server, name="paced_mic", rate=48000, drift_ppm=500.0, tone=1000.0):
        super().__init__(server, name, rate, drift_ppm, tone)

    def start(self):
        # The module creates the FIFO and opens it for reading and writing, so
        # the writer's open never waits for a reader.
        self._load("module-pipe-source", f"source_name={self.name}", f"file={self.fifo}", "format=s16le",
                   f"rate={self.rate}", "channels=1", f"source_properties=device.description={self.name}")
        self._run_helper(__file__, "write", "--tone", str(self.tone))
        return self


def _open_fifo(path):
    wait_for_fifo(path)
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    fcntl.fcntl(fd, _SET_PIPE_SIZE, _PIPE_BYTES)
    return fd


def _tone_block(first, count, real_rate, tone):
    """Frames `first`..`first + count` as s16: frame n sounds at n / real_rate s of wall time."""
    step = 2 * math.pi * tone / real_rate
    return array.array("h", (round(_AMPLITUDE * _S16_FULL_SCALE * math.sin(step * n))
                             for n in range(first, first + count))).tobytes()


def _queued(fd):
    """Bytes written to the FIFO and not yet read."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class _Feeder:
    """Hands audio to the FIFO as fast as it is read, telling a reader from none."""

    def __init__(self, fd, real_rate):
        self.fd = fd
        self.slack_bytes = int(_SLACK_SECONDS * real_rate) * _FRAME_BYTES
        self.pending = b""
        self.written = 0
        self.taken = 0  # bytes the reader has taken out of the FIFO
        self.last_read = -_ABSENT_AFTER_SECONDS  # nobody reads until something is taken

    def feed(self, audio, now):
        queued = _queued(self.fd)
        if self.written - queued > self.taken:
            self.taken = self.written - queued
            self.last_read = now
        reading = now - self.last_read < _ABSENT_AFTER_SECONDS
        self.pending += audio
        room = (_PIPE_BYTES if reading else _IDLE_PIPE_BYTES) - queued
        room -= room % _FRAME_BYTES
        if room > 0 and self.pending:
            # Writes of at most PIPE_BUF bytes go in whole or not at all.
            written = os.write(self.fd, self.pending[:room])
            self.written += written
            self.pending = self.pending[written:]
        if not reading:
            self.pending = b""
        elif len(self.pending) > self.slack_bytes:
            self.pending = self.pending[len(self.pending) - self.slack_bytes:]


def write(fifo, rate, drift_ppm, tone):
    real_rate = rate * (1 + drift_ppm / 1e6)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    fd = _open_fifo(fifo)
    feeder = _Feeder(fd, real_rate)
    start = time.monotonic()
    sent = 0
    try:
        while not stop:
            now = time.monotonic()
            due = int((now - start) * real_rate)
            feeder.feed(_tone_block(sent, due - sent, real_rate, tone), now)
            sent = due
            time.sleep(_STEP_SECONDS)
    except (BrokenPipeError, BlockingIOError):
        pass  # the source is gone, or the FIFO changed under us: nothing left to feed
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
