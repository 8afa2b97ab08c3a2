"""Recordings of the built binary that end badly or at an awkward moment,
against a private sound server: killed at a random moment of a both-tracks
recording, killed at each step of the system file's finish, and stopped
cleanly. Every file must decode in full, hold its own tone and reach to within
a second and a half of the end, and a cleanly stopped system file must be an
ordinary M4A with one index whose length is that of its decoded audio."""
import os
import random
import signal
import subprocess
import time
import unittest
from array import array

import test_system_audio as system_audio
from binary_run import BINARY, PATIENCE, BinaryRun, ServerTestCase, wait_for
from media_files import boxes, decoding_errors
from sound_server import DESK_MIC_TONE, SPEAKERS_TONE

RATE = 44100
# Kills the binary as its Nth write to a file begins (see Tests/harness/KillAtWrite.cpp).
KILL_AT_WRITE = os.environ["TOLVAR_KILL_AT_WRITE"]
# How far short of the end of a recording its killed file may stop: the
# fragment being gathered, and the test server's output rendering late.
KILL_TOLERANCE = 1.5


def box_paths(path):
    """The file's boxes in file order, a nested one as 'moov/trak/...'."""
    return [name for name, *_ in boxes(path)]


def decoded_frames(path):
    """Frames of the file's audio as ffmpeg decodes it, at its own rate."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-f", "s16le", "-"],
                         capture_output=True, timeout=PATIENCE, check=True).stdout
    return len(array("h", raw))


class KilledRecordingTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        self.system = os.path.join(self.rec, "meeting-system.m4a")
        self.mic = os.path.join(self.rec, "meeting-mic.wav")

    def assert_plays(self, path, tone, silent_tone, at_least, at_most):
        """The file decodes in full, lasts between the two times and carries
        `tone` to its end, never `silent_tone`."""
        self.assertEqual(decoding_errors(path), "")
        audio = system_audio.Decoded(path)
        self.assertGreaterEqual(audio.seconds(), at_least)
        self.assertLessEqual(audio.seconds(), at_most)
        onset = audio.onset(tone)
        self.assertIsNotNone(onset, f"the tone of {tone} Hz is missing")
        self.assertAlmostEqual(audio.pitch(tone), tone, delta=2)
        self.assertGreater(audio.level(tone, audio.seconds() - 0.3), system_audio.HEARD, "the tone stops early")
        for at in audio.windows():
            self.assertLess(audio.level(silent_tone, at), system_audio.UNHEARD, f"{silent_tone} Hz at {at:.1f} s")

    def test_a_run_killed_at_a_random_moment_leaves_both_files_playing_to_within_a_second_and_a_half(self):
        run = BinaryRun(self.server.env, self.dir.name,
                        ["--output-dir", self.rec, "--base-name", "meeting", "--system-audio", "--mic"])
        self.addCleanup(run.kill)
        started = run.wait_for_start()
        # From 3 s on: a test server's output reaches its monitor up to 1.8 s
        # after the start, and the second it falls in must be flushed for the
        # tone to be in the file at all.
        time.sleep(random.uniform(3.0, 6.0))
        killed = time.monotonic()
        run.process.kill()
        run.wait()

        recorded = killed - started
        tracks = ((self.system, SPEAKERS_TONE, DESK_MIC_TONE), (self.mic, DESK_MIC_TONE, SPEAKERS_TONE))
        for path, tone, other in tracks:
            with self.subTest(path=path, recorded=recorded):
                self.assert_plays(path, tone, other, recorded - KILL_TOLERANCE, killed - run.spawned)

    def test_a_run_killed_at_each_step_of_the_system_file_s_finish_leaves_it_playing_in_full(self):
        # The finish syncs the file once its last packets and index are in
        # the room, and once more at its end; a kill as each sync begins finds
        # every step before it done. One thread runs the finish, so strace's
        # count of each thread's calls finds them.
        for syscall, count in (("fdatasync", 1), ("fsync", 1)):
            with self.subTest(killed_at=f"{syscall} {count}"):
                stopped = self.record(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-P", self.system, "-e", f"trace={syscall}",
                     "-e", f"inject={syscall}:signal=KILL:when={count}"], {},
                    until=self.tone_recorded)
                self.assert_plays(self.system, SPEAKERS_TONE, DESK_MIC_TONE,
                                  stopped - system_audio.LENGTH_TOLERANCE, stopped + 1.0)

    def test_a_run_killed_at_each_write_of_the_system_file_leaves_it_decoding_cleanly(self):
        # Its writes once its header is in (the file takes its name only
        # then): the index moved out of the packets' way (a free box past the
        # end, the movie box behind it, the media data box's header over the
        # room); a fragment (the packets into the room, the index entry as a
        # free box, then named); the index moved again, now with an entry to
        # carry; the next fragment. A kill as each write begins finds every
        # write before it done. The writer's queue moves between threads, so
        # the writes are counted over the whole process, not by strace.
        for count in range(1, 13):
            with self.subTest(killed_at=f"pwritev {count}"):
                stopped = self.record([], {"LD_PRELOAD": KILL_AT_WRITE,
                                           "TOLVAR_KILL_PATH": os.path.realpath(self.system),
                                           "TOLVAR_KILL_AT": str(count)})
                self.assertEqual(decoding_errors(self.system), "")
                self.assertLessEqual(system_audio.Decoded(self.system).seconds(), stopped + 1.0)

    def tone_recorded(self):
        """Whether the system file so far holds a second of its tone: a traced
        run on a busy machine may get its first audio late."""
        try:
            audio = system_audio.Decoded(self.system)
        except subprocess.CalledProcessError:
            return False  # caught between two writes of a fragment
        onset = audio.onset(SPEAKERS_TONE)
        return onset is not None and audio.seconds() - onset >= 1.0

    def record(self, wrapper, environment, until=lambda: True):
        """Records system audio for about 2.5 s and until `until` holds, the
        binary run by `wrapper` with `environment` added, then asks for a
        stop; the run must end killed. Returns how long it had recorded by
        then."""
        # The last run's document names a process that is gone.
        if os.path.exists(self.control):
            os.remove(self.control)
        log = os.path.join(self.dir.name, "stderr")
        with open(log, "wb") as err:
            process = subprocess.Popen(
                [*wrapper, BINARY, "--output-dir", self.rec, "--base-name", "meeting", "--system-audio",
                 "--control-file", self.control],
                env={**self.server.env, **environment}, stdout=subprocess.DEVNULL, stderr=err,
                stdin=subprocess.DEVNULL)
        try:
            wait_for(lambda: (self.control_document() or {}).get("status") == "recording", "the recording")
            started = time.monotonic()
            time.sleep(2.5)
            wait_for(lambda: until() or process.poll() is not None, "a second of the tone")
            try:
                os.kill(self.control_document()["pid"], signal.SIGINT)
            except ProcessLookupError:
                pass  # the injected signal came first
            stopped = time.monotonic() - started
            status = process.wait(timeout=PATIENCE)
            with open(log, encoding="utf-8") as f:
                self.assertEqual(status, -signal.SIGKILL, f.read())
            return stopped
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    def test_a_clean_stop_leaves_an_ordinary_m4a_whose_one_index_has_the_length_of_its_audio(self):
        run = BinaryRun(self.server.env, self.dir.name,
                        ["--output-dir", self.rec, "--base-name", "meeting", "--system-audio"])
        self.addCleanup(run.kill)
        run.wait_for_start()
        time.sleep(3.0)
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(), 0, run.errors())

        boxes = box_paths(self.system)
        self.assertEqual(boxes[0], "ftyp")
        self.assertEqual(boxes.count("moov"), 1)
        self.assertIn("mdat", boxes)
        self.assertEqual([box for box in boxes if "moof" in box or "mvex" in box], [])
        self.assertEqual(decoding_errors(self.system), "")
        duration = float(system_audio.probe(self.system)["duration"])
        self.assertAlmostEqual(duration, decoded_frames(self.system) / RATE, delta=1.0 / RATE)


if __name__ == "__main__":
    unittest.main()
