"""One run of the built binary, as the end-to-end tests drive it."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from sound_server import TestServer

BINARY = os.environ["TOLVAR_BINARY"]
# Limits only a hung run reaches.
PATIENCE = 60
STARTED = "Press Ctrl+C to stop..."


def wait_for(condition, what, poll=0.02):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(poll)


class BinaryRun:
    """The binary with `args`; its standard output and error go to files in `directory`."""

    def __init__(self, env, directory, args):
        self.out = os.path.join(directory, "stdout")
        self.err = os.path.join(directory, "stderr")
        self.spawned = time.monotonic()
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen([BINARY, *args], env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)
        self.ended = None

    def lines(self):
        with open(self.out, encoding="utf-8") as f:
            return f.read().splitlines()

    def errors(self):
        with open(self.err, encoding="utf-8") as f:
            return f.read()

    def wait_for_line(self, line):
        """Waits until `line` is printed; returns the moment it was seen."""
        wait_for(lambda: line in self.lines() or self.process.poll() is not None, repr(line))
        if line not in self.lines():
            raise AssertionError(f"ended ({self.process.returncode}) without {line!r}: {self.lines()} {self.errors()}")
        return time.monotonic()

    def wait_for_start(self):
        return self.wait_for_line(STARTED)

    def wait(self):
        status = self.process.wait(timeout=PATIENCE)
        self.ended = self.ended or time.monotonic()
        return status

    def kill(self):
        """Ends a run a failed test left behind; only this process."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class ServerTestCase(unittest.TestCase):
    """One private sound server of `shape` for all of a class's tests, and a
    directory of its own for each test: `self.dir`, the output directory
    `self.rec` inside it (not made), the control file `self.control`."""

    shape = "normal"

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(cls.shape).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tolvar-e2e-")
        self.addCleanup(self.dir.cleanup)
        self.rec = os.path.join(self.dir.name, "rec")
        self.control = os.path.join(self.dir.name, "control.json")

    def control_document(self):
        """The control file's document, or None while it is missing or half written."""
        try:
            with open(self.control, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None
