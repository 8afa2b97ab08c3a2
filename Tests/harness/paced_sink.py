#!/usr/bin/env python3
"""An output whose clock runs at a deliberately wrong rate, on a private server.

A `module-pipe-sink` writes what it plays into a FIFO as fast as the FIFO
takes it; a reader process takes `rate x (1 + drift_ppm / 1e6)` frames per
second of the monotonic clock out of it, the way a sound card whose crystal is
off consumes them, so the sink (and its monitor) runs at the reader's pace.
A tone played into it has its frequency in the sink's frames: in wall time it
sounds at `tone x (1 + drift)`, which is what a recording that keeps to the
clock shows.

    with PulseTestServer("outputs-only") as server, PacedSink(server, drift_ppm=-500) as output:
        ... the default output is now output.name ...

    python3 paced_sink.py read --fifo PATH [--rate R] [--drift-ppm P]   the reader alone, until SIGTERM
"""
import argparse
import errno
import fcntl
import os
import signal
import sys
import time

from paced_pipe import PacedPipe, wait_for_fifo

# Reading granularity: short enough that the sink sees a steady consumer.
_STEP_SECONDS = 0.005
_SET_PIPE_SIZE = getattr(fcntl, "F_SETPIPE_SZ", 1031)
# A small FIFO keeps the sink's lead over the reader (its latency) short.
_PIPE_BYTES = 8192
_FRAME_BYTES = 2
# What a sink writing in bursts may owe the reader before it counts as an underrun.
_SLACK_SECONDS = 0.2


class PacedSink(PacedPipe):
    """A mono s16 sink `name` on `server`, made the default output and playing
    `tone` Hz in its own frames, that runs `drift_ppm` fast (negative: slow)."""

    def __init__(self, server, name="paced_out", rate=44100, drift_ppm=500.0, tone=440.0):
        super().__init__(server, name, rate, drift_ppm, tone)

    @property
    def wall_tone(self):
        """The tone's frequency in wall time."""
        return self.tone * (1 + self.drift_ppm / 1e6)

    def start(self):
        self._load("module-pipe-sink", f"sink_name={self.name}", f"file={self.fifo}", "format=s16le",
                   f"rate={self.rate}", "channels=1", f"sink_properties=device.description={self.name}")
        self._run_helper(__file__, "read")
        self._load("module-sine", f"sink={self.name}", f"frequency={self.tone:g}")
        self.server.pactl("set-default-sink", self.name)
        return self


def _open_fifo(path):
    deadline = wait_for_fifo(path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    # The sink has filled the FIFO by now; it shrinks only once emptied.
    while True:
        try:
            while os.read(fd, 65536):
                pass
        except BlockingIOError:
            pass
        try:
            fcntl.fcntl(fd, _SET_PIPE_SIZE, _PIPE_BYTES)
            return fd
        except OSError as error:
            if error.errno != errno.EBUSY or time.monotonic() > deadline:
                raise


def read(fifo, rate, drift_ppm):
    real_rate = rate * (1 + drift_ppm / 1e6)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    slack = int(_SLACK_SECONDS * real_rate) * _FRAME_BYTES
    fd = _open_fifo(fifo)
    start = time.monotonic()
    taken = 0
    try:
        while not stop:
            due = int((time.monotonic() - start) * real_rate) * _FRAME_BYTES
            try:
                # A sink that fell behind catches up at once; nothing owed is read twice.
                while taken < due:
                    chunk = os.read(fd, min(due - taken, _PIPE_BYTES))
                    if not chunk:
                        break
                    taken += len(chunk)
            except BlockingIOError:
                pass
            # Further behind than the slack the sink has underrun, as a card's
            # would, and that time is gone.
            taken = max(taken, due - slack)
            time.sleep(_STEP_SECONDS)
    finally:
        os.close(fd)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Consume a pipe sink at a wrong rate.")
    parser.add_argument("mode", choices=["read"])
    parser.add_argument("--fifo", required=True)
    parser.add_argument("--rate", type=int, default=44100)
    parser.add_argument("--drift-ppm", type=float, default=500.0)
    args = parser.parse_args(argv)
    return read(args.fifo, args.rate, args.drift_ppm)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
