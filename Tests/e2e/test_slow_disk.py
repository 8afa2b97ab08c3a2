"""A recording of both tracks onto a disk so slow that every write to the two
audio files waits 0.3 s before it runs (strace holds each write call on
them): nothing recorded is lost, neither at the start nor along the way, and
the stop still ends within two seconds of the signal. A run killed while such
a stop writes leaves a system file that decodes cleanly."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import test_system_audio as system_audio
from binary_run import BINARY, PATIENCE, wait_for
from media_files import decoding_errors
from sound_server import DESK_MIC_TONE, SPEAKERS_TONE, TestServer

WRITE_DELAY = 0.3
WRITE_CALLS = "write,pwrite64,writev,pwritev"
STOP_WITHIN = 2.0
RECORDING = 6.0
# A test server renders its devices' audio in blocks, so the last moments
# before the stop may not have reached the tool, which makes silence of them.
LAST_MOMENTS = 0.3


def held_writes(paths, killed_at=None):
    """strace's arguments that hold every write call on `paths` for WRITE_DELAY,
    and kill the process as the call `killed_at` ("fdatasync 1") begins.
    Only the calls traced stop the process, except where it is to be killed:
    strace 6.1 injects no signal then."""
    arguments = ["strace", "-f", "-qq", "-o", "/dev/null"]
    for path in paths:
        arguments += ["-P", path]
    traced = WRITE_CALLS
    if killed_at:
        call, count = killed_at.split()
        traced += "," + call
        arguments += ["-e", f"inject={call}:signal=KILL:when={count}"]
    else:
        arguments.append("--seccomp-bpf")
    return arguments + ["-e", f"trace={traced}",
                        "-e", f"inject={WRITE_CALLS}:delay_enter={round(WRITE_DELAY * 1e6)}"]


def end_if_running(process):
    """Ends a run a failed test left behind; only this process."""
    if process.poll() is None:
        process.kill()
        process.wait()


def read_document(path):
    """The control file's document, or None while it is missing or half written."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class SlowDiskRecording:
    """One run on the slow disk, RECORDING seconds long, stopped with SIGINT:
    of both tracks, or of the system audio alone killed at `killed_at`. Its
    files, status and standard error, how long it recorded at least and at
    most, when the signal was sent (wall clock) and how long the stop took at
    most (from the signal sent to the exit seen)."""

    def __init__(self, env, directory, killed_at=None):
        rec = os.path.join(directory, "rec")
        control = os.path.join(directory, "control.json")
        self.system = os.path.join(rec, "meeting-system.m4a")
        self.mic = os.path.join(rec, "meeting-mic.wav")
        tracks = ["--system-audio"] if killed_at else ["--system-audio", "--mic"]
        paths = [self.system] if killed_at else [self.system, self.mic]
        err = os.path.join(directory, "stderr")
        with open(err, "wb") as errors:
            process = subprocess.Popen(
                [*held_writes(paths, killed_at), BINARY, "--output-dir", rec, "--base-name", "meeting", *tracks,
                 "--control-file", control],
                env=env, stdout=subprocess.DEVNULL, stderr=errors, stdin=subprocess.DEVNULL)
        spawned = time.monotonic()
        try:
            wait_for(lambda: (read_document(control) or {}).get("status") == "recording", "the recording")
            started = time.monotonic()
            time.sleep(RECORDING)
            self.signalled_at = time.time()
            signalled = time.monotonic()
            os.kill(read_document(control)["pid"], signal.SIGINT)
            self.status = process.wait(timeout=PATIENCE)
            ended = time.monotonic()
        finally:
            end_if_running(process)
        with open(err, encoding="utf-8") as f:
            self.errors = f.read()
        self.document = read_document(control)
        self.at_least, self.at_most, self.stop = signalled - started, ended - spawned, ended - signalled

    def last_written(self, path):
        """How long after the signal the file was last written."""
        return os.stat(path).st_mtime - self.signalled_at


class SlowDiskTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory(prefix="tolvar-e2e-")
        try:
            with TestServer("normal") as server:
                cls.run_ = SlowDiskRecording(server.env, cls.directory.name)
        except BaseException:
            cls.directory.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def assert_sounds_throughout(self, path, tone):
        """`tone` sounds from its onset to the last moments of the file with no
        gap; returns that onset and the file's length."""
        audio = system_audio.Decoded(path)
        onset = audio.onset(tone)
        self.assertIsNotNone(onset, f"no {tone} Hz in {path}")
        end = audio.seconds() - LAST_MOMENTS
        gaps = [round(at, 1) for at in audio.windows()
                if onset <= at < end and audio.level(tone, at) < system_audio.HEARD]
        self.assertEqual(gaps, [], f"silence where {tone} Hz sounded in {path}")
        return onset, audio.seconds()

    def test_no_audio_is_lost(self):
        run = self.run_
        self.assertEqual((run.status, run.document["status"]), (0, "stopped"), run.errors)
        # The microphone sounds from the first moment, so its file must not
        # wait for the disk to start. The output reaches its monitor late on a
        # test server, so its tone starts later.
        onset, seconds = self.assert_sounds_throughout(run.mic, DESK_MIC_TONE)
        self.assertLess(onset, WRITE_DELAY, "the microphone waited for the disk")
        self.assertGreaterEqual(seconds, run.at_least - 0.3)
        self.assertLessEqual(seconds, run.at_most)
        onset, seconds = self.assert_sounds_throughout(run.system, SPEAKERS_TONE)
        self.assertGreaterEqual(seconds, run.at_least - system_audio.LENGTH_TOLERANCE)
        self.assertLessEqual(seconds, run.at_most)

    def test_the_stop_ends_within_two_seconds_of_the_signal(self):
        run = self.run_
        self.assertLess(run.stop, STOP_WITHIN,
                        f"the microphone file was last written {run.last_written(run.mic):.2f} s after the "
                        f"signal, the system file {run.last_written(run.system):.2f} s")
        self.assertEqual(run.errors, "", "a stop this short has nothing to tell")


class SlowDiskKilledStopTest(unittest.TestCase):
    """On the slow disk the stop leaves the last packets and the index to the
    finish, and gives up a move under way that it does not need: a kill as
    the finish syncs them (before the media data box shrinks over them), or
    as the first cut begins (a move given up, or the finished file cut to
    size), still leaves a file that decodes cleanly, with what was written
    before the stop at most."""

    def test_a_run_killed_during_a_slow_stop_leaves_a_system_file_that_decodes_cleanly(self):
        with TestServer("normal") as server:
            for killed_at in ("fdatasync 1", "ftruncate 1"):
                with self.subTest(killed_at=killed_at), tempfile.TemporaryDirectory(prefix="tolvar-e2e-") as directory:
                    run = SlowDiskRecording(server.env, directory, killed_at)
                    self.assertEqual(run.status, -signal.SIGKILL, run.errors)
                    self.assertEqual(decoding_errors(run.system), "")
                    seconds = system_audio.Decoded(run.system).seconds()
                    self.assertGreater(seconds, 0)
                    self.assertLessEqual(seconds, run.at_most)


if __name__ == "__main__":
    unittest.main()
