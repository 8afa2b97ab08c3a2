"""How the live benchmark runs a contender: its processes under GNU time,
stopped by SIGINT, their figures added.

    python3 -m unittest discover -s bench -p 'test_*.py'
"""
import os
import sys
import tempfile
import time
import types
import unittest

from live_recording import Contender, Running

# Touches MEGABYTES of memory, says so, and waits for SIGINT.
RECORDER = """
import signal, sys, time
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
held = bytearray(%d * 1024 * 1024)
for at in range(0, len(held), 4096):
    held[at] = 1
print("ready", flush=True)
while True:
    time.sleep(1)
"""


def recorder(megabytes):
    return [sys.executable, "-c", RECORDER % megabytes]


class RunningTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tolvar-bench-test-")
        # Far more than any recorder here: a figure that counts the
        # benchmark's own memory in shows it.
        self.ballast = bytearray(200 * 1024 * 1024)
        for at in range(0, len(self.ballast), 4096):
            self.ballast[at] = 1

    def run_contender(self, *megabytes):
        contender = Contender("test", lambda directory: [recorder(size) for size in megabytes],
                              lambda directory: True, ())
        running = Running(contender, types.SimpleNamespace(env=dict(os.environ)), self.directory)
        for index in range(len(megabytes)):
            with open(os.path.join(self.directory, f"stdout-{index}"), encoding="utf-8") as out:
                while out.readline() != "ready\n":
                    running.check()
                    time.sleep(0.01)
        running.look()
        return running, running.stop()

    def test_peak_memory_is_each_recorders_own_added_not_the_benchmarks(self):
        for sizes in [(20,), (20, 40)]:
            with self.subTest(sizes=sizes):
                _, (_, peak) = self.run_contender(*sizes)
                # Each Python adds some 10 MB of its own to what it holds.
                self.assertGreater(peak, sum(sizes))
                self.assertLess(peak, sum(sizes) + 20 * len(sizes))

    def test_every_process_is_watched_and_stopped(self):
        running, (cpu, _) = self.run_contender(20, 20)
        self.assertEqual(len(running.pids), 2)
        self.assertNotIn(os.getpid(), running.pids)
        for launcher in running.launchers:
            self.assertEqual(launcher.returncode, 0)
        self.assertGreater(running.wake_ups, 0)
        self.assertGreater(cpu, 0)


if __name__ == "__main__":
    unittest.main()
