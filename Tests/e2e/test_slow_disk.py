"""A recording of both tracks onto a disk so slow that every write to the two
audio files waits 0.3 s before it runs (strace holds each write call on
them): nothing recorded is lost, neither at the start nor along the way, and
the stop still ends within two seconds of the signal."""
import os
import signal
import subprocess
import time
import unittest

import test_system_audio as system_audio
from binary_run import BINARY, PATIENCE, ServerTestCase, wait_for
from sound_server import DESK_MIC_TONE, SPEAKERS_TONE

WRITE_DELAY = 0.3
WRITE_CALLS = "write,pwrite64,writev,pwritev"
STOP_WITHIN = 2.0
RECORDING = 6.0


def held_writes(*paths):
    """strace's arguments that hold every write call on `paths` for WRITE_DELAY."""
    arguments = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null"]
    for path in paths:
        arguments += ["-P", path]
    return arguments + ["-e", f"trace={WRITE_CALLS}",
                        "-e", f"inject={WRITE_CALLS}:delay_enter={round(WRITE_DELAY * 1e6)}"]


def end_if_running(process):
    """Ends a run a failed test left behind; only this process."""
    if process.poll() is None:
        process.kill()
        process.wait()


class SlowDiskTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        self.system = os.path.join(self.rec, "meeting-system.m4a")
        self.mic = os.path.join(self.rec, "meeting-mic.wav")

    def record(self):
        """Records both tracks on the slow disk for RECORDING seconds, stops with
        SIGINT; returns how long it recorded at least and at most, how long the
        stop took at most (from the signal sent to the exit seen), and what it
        wrote on standard error."""
        err = os.path.join(self.dir.name, "stderr")
        with open(err, "wb") as errors:
            process = subprocess.Popen(
                [*held_writes(self.system, self.mic), BINARY, "--output-dir", self.rec, "--base-name", "meeting",
                 "--system-audio", "--mic", "--control-file", self.control],
                env=self.server.env, stdout=subprocess.DEVNULL, stderr=errors, stdin=subprocess.DEVNULL)
        spawned = time.monotonic()
        self.addCleanup(end_if_running, process)
        wait_for(lambda: (self.control_document() or {}).get("status") == "recording", "the recording")
        started = time.monotonic()
        time.sleep(RECORDING)
        signalled = time.monotonic()
        os.kill(self.control_document()["pid"], signal.SIGINT)
        status = process.wait(timeout=PATIENCE)
        ended = time.monotonic()
        with open(err, encoding="utf-8") as f:
            errors = f.read()
        self.assertEqual(status, 0, errors)
        self.assertEqual(self.control_document()["status"], "stopped")
        return signalled - started, ended - spawned, ended - signalled, errors

    def assert_sounds_throughout(self, path, tone):
        """`tone` sounds from its onset to the end of the file with no gap;
        returns that onset and the file's length."""
        audio = system_audio.Decoded(path)
        onset = audio.onset(tone)
        self.assertIsNotNone(onset, f"no {tone} Hz in {path}")
        gaps = [round(at, 1) for at in audio.windows() if at >= onset and audio.level(tone, at) < system_audio.HEARD]
        self.assertEqual(gaps, [], f"silence where {tone} Hz sounded in {path}")
        return onset, audio.seconds()

    def test_every_write_held_loses_no_audio_and_the_stop_still_ends_within_two_seconds(self):
        at_least, at_most, stop, errors = self.record()

        # The microphone sounds from the first moment, so its file must not
        # wait for the disk to start. The output reaches its monitor late on a
        # test server, so its tone starts later.
        onset, seconds = self.assert_sounds_throughout(self.mic, DESK_MIC_TONE)
        self.assertLess(onset, WRITE_DELAY, "the microphone waited for the disk")
        self.assertGreaterEqual(seconds, at_least - 0.3)
        self.assertLessEqual(seconds, at_most)
        onset, seconds = self.assert_sounds_throughout(self.system, SPEAKERS_TONE)
        self.assertGreaterEqual(seconds, at_least - system_audio.LENGTH_TOLERANCE)
        self.assertLessEqual(seconds, at_most)
        self.assertLess(stop, STOP_WITHIN)
        self.assertEqual(errors, "", "a stop this short has nothing to tell")


if __name__ == "__main__":
    unittest.main()
