"""Both tracks span the same time: recorded together for a few seconds, the
system file and the microphone file last as long as each other, on a server
whose output and microphone sleep until recorded (their first audio comes late
and in bursts, with timing figures that lag behind)."""
import os
import signal
import subprocess
import tempfile
import time
import unittest

from binary_run import PATIENCE, BinaryRun
from sound_server import TestServer

RECORD_SECONDS = 4
TOLERANCE_SECONDS = 0.020


def duration(path):
    return float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                                capture_output=True, text=True, timeout=PATIENCE, check=True).stdout)


class TracksTogetherTest(unittest.TestCase):
    def test_both_files_last_as_long_as_each_other(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt), TestServer("bench") as server, \
                    tempfile.TemporaryDirectory(prefix="together-") as directory:
                rec = os.path.join(directory, "rec")
                run = BinaryRun(server.env, directory, ["--output-dir", rec, "--system-audio", "--mic"])
                self.addCleanup(run.kill)
                run.wait_for_start()
                time.sleep(RECORD_SECONDS)
                run.process.send_signal(signal.SIGINT)
                self.assertEqual(run.wait(), 0, run.errors())
                system = duration(os.path.join(rec, "recording-system.m4a"))
                mic = duration(os.path.join(rec, "recording-mic.wav"))
                self.assertGreater(mic, RECORD_SECONDS)
                self.assertAlmostEqual(system, mic, delta=TOLERANCE_SECONDS)


if __name__ == "__main__":
    unittest.main()
