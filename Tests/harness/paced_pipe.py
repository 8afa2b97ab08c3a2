"""What the paced devices of the tests share: a pipe module on a private
server, and a helper process (the device's script itself) that drives its FIFO
at `rate x (1 + drift_ppm / 1e6)` frames per second of the monotonic clock,
the way a device whose crystal is off takes or delivers audio, at a device's
priority."""
import os
import subprocess
import sys
import time

from device_priority import take_device_priority


class PacedPipe:
    def __init__(self, server, name, rate, drift_ppm, tone):
        self.server = server
        self.name = name
        self.rate = rate
        self.drift_ppm = drift_ppm
        self.tone = tone
        self.fifo = os.path.join(server.dir, name + ".fifo")
        self._modules = []
        self._helper = None

    @property
    def real_rate(self):
        """Frames the device takes or delivers per second of the monotonic clock."""
        return self.rate * (1 + self.drift_ppm / 1e6)

    def _load(self, *arguments):
        self._modules.append(self.server.pactl("load-module", *arguments).strip())

    def _run_helper(self, script, mode, *arguments):
        self._helper = subprocess.Popen(
            [sys.executable, os.path.abspath(script), mode, "--fifo", self.fifo, "--rate", str(self.rate),
             "--drift-ppm", str(self.drift_ppm), *arguments], stdin=subprocess.DEVNULL,
            preexec_fn=take_device_priority)

    def stop(self):
        if self._helper is not None and self._helper.poll() is None:
            self._helper.terminate()
            self._helper.wait(timeout=10)
        self._helper = None
        while self._modules and self.server.alive():
            self.server.pactl("unload-module", self._modules.pop())
        self._modules = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def wait_for_fifo(path, timeout=10.0):
    """Waits until the module has made its FIFO; returns the deadline."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"no FIFO at {path}")
        time.sleep(0.01)
    return deadline
