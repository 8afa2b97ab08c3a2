"""A recording of the built binary that meets the file-size limit, against a
private sound server: the limit must not kill the run; it ends with status 1
and the reason, and the system file keeps what was written before the limit."""
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest

import test_system_audio as system_audio
from binary_run import BINARY, PATIENCE
from sound_server import SPEAKERS_TONE, TestServer

# About three seconds of the system track.
LIMIT = 64 * 1024


class FileSizeLimitTest(unittest.TestCase):
    def test_a_run_that_meets_the_file_size_limit_fails_with_the_reason_and_its_file_still_plays(self):
        with TestServer("normal") as server, tempfile.TemporaryDirectory(prefix="limit-e2e-") as directory:
            system = os.path.join(directory, "meeting-system.m4a")
            process = subprocess.Popen(
                [BINARY, "--output-dir", directory, "--base-name", "meeting", "--system-audio"], env=server.env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT)))
            try:
                time.sleep(6.0)
                process.send_signal(signal.SIGINT)
                _, errors = process.communicate(timeout=PATIENCE)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()

            self.assertEqual(process.returncode, 1, errors)
            self.assertIn(f"{system}: Cannot write audio: File too large", errors)
            self.assertLessEqual(os.path.getsize(system), LIMIT)
            decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", system, "-f", "null", "-"],
                                     capture_output=True, text=True, timeout=PATIENCE, check=False)
            self.assertEqual((decoded.returncode, decoded.stderr), (0, ""))
            audio = system_audio.Decoded(system)
            self.assertGreater(audio.seconds(), 2.0)
            onset = audio.onset(SPEAKERS_TONE)
            self.assertIsNotNone(onset)
            self.assertAlmostEqual(audio.pitch(SPEAKERS_TONE), SPEAKERS_TONE, delta=2)


if __name__ == "__main__":
    unittest.main()
