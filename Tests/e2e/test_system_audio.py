"""System-audio recordings of the built binary against private sound servers:
AAC-LC at 44100 Hz, mono, 128 kb/s, as long as the recording ran, carrying the
default output's tone; following the user's output to another sink and past
a sink that goes away without ever recording a microphone; start failures."""
import math
import os
import signal
import subprocess
import tempfile
import time
import unittest
from array import array

from sound_server import (DESK_MIC_TONE, HEADPHONES_TONE, SPEAKERS_TONE, TestServer,
                               unreachable_server_env)
# The run of the binary and the patient wait are shared with the microphone's end-to-end tests.
from binary_run import BINARY, PATIENCE, BinaryRun

RATE = 44100
WINDOW = 0.1  # seconds of audio per measurement
# The harness's tones have an amplitude of about 0.5 (before the AAC round trip).
HEARD = 0.2
UNHEARD = 0.02
# How far the file may differ from the time the recording ran: a test server's
# output renders ahead in blocks, so its last moments may not have arrived yet.
LENGTH_TOLERANCE = 0.6


def probe(path):
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name,profile,sample_rate,channels:format=duration", "-of", "default=noprint_wrappers=1",
         path], capture_output=True, text=True, timeout=PATIENCE, check=True)
    return dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)


def packet_bit_rate(path, start, end):
    """Bits per second of the packets whose time lies in [start, end)."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,size",
         "-of", "csv=p=0", path], capture_output=True, text=True, timeout=PATIENCE, check=True)
    packets = (line.split(",")[:2] for line in result.stdout.split())
    total = sum(int(size) for time_, size in packets if start <= float(time_) < end)
    return total * 8 / (end - start)


class Decoded:
    """The file's audio as ffmpeg decodes it, mono at 44100 Hz, priming removed."""

    def __init__(self, path):
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"],
                             capture_output=True, timeout=PATIENCE, check=True).stdout
        self.samples = array("h", raw)

    def seconds(self):
        return len(self.samples) / RATE

    def level(self, frequency, start, end=None):
        """Amplitude of one frequency between two times, whatever else sounds with it."""
        first, last = int(start * RATE), int((end if end is not None else start + WINDOW) * RATE)
        part = self.samples[first:last]
        step = 2 * math.pi * frequency / RATE
        real = sum(s * math.cos(step * i) for i, s in enumerate(part))
        imaginary = sum(s * math.sin(step * i) for i, s in enumerate(part))
        return 2 * math.hypot(real, imaginary) / max(1, len(part)) / 32768

    def windows(self):
        count = int(self.seconds() / WINDOW)
        return [i * WINDOW for i in range(count)]

    def onset(self, frequency):
        """When `frequency` is first heard; None if never."""
        return next((at for at in self.windows() if self.level(frequency, at) > HEARD), None)

    def last_heard(self, frequency):
        """When `frequency` is last heard (the end of that window); None if never."""
        return next((at + WINDOW for at in reversed(self.windows()) if self.level(frequency, at) > HEARD), None)

    def pitch(self, frequency):
        """The tone of `frequency` where it sounds, a little inside its first and
        last moments: the stop may leave the last of them silent."""
        return self.frequency(self.onset(frequency) + 0.1, self.last_heard(frequency) - 0.1)

    def frequency(self, start, end):
        """The tone between two times, from its rising zero crossings."""
        part = self.samples[int(start * RATE):int(end * RATE)]
        crossings = [i - 1 + part[i - 1] / (part[i - 1] - part[i])
                     for i in range(1, len(part)) if part[i - 1] < 0 <= part[i]]
        return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0]) if len(crossings) > 1 else 0.0


class SystemAudioTest(unittest.TestCase):
    def setUp(self):
        self.server = TestServer("normal").start()
        self.addCleanup(self.server.stop)
        self.dir = tempfile.TemporaryDirectory(prefix="system-e2e-")
        self.addCleanup(self.dir.cleanup)
        self.rec = os.path.join(self.dir.name, "rec")
        self.system = os.path.join(self.rec, "meeting-system.m4a")
        self.mic = os.path.join(self.rec, "meeting-mic.wav")

    def record(self, *args, during=lambda started: time.sleep(4.0)):
        """Runs the binary with `args`, calls `during` once it records, stops it
        with SIGINT, and returns how long it certainly recorded and at most could have."""
        run = BinaryRun(self.server.env, self.dir.name, ["--output-dir", self.rec, "--base-name", "meeting", *args])
        self.addCleanup(run.kill)
        started = run.wait_for_start()
        during(started)
        stopping = time.monotonic()
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(), 0, run.errors())
        self.assertEqual(run.errors(), "")
        self.assertIn(f"System audio: {self.system}", run.lines())
        return stopping - started, run.ended - run.spawned

    def assert_lasts(self, path, recorded):
        at_least, at_most = recorded
        duration = float(probe(path)["duration"])
        self.assertGreaterEqual(duration, at_least - LENGTH_TOLERANCE)
        self.assertLessEqual(duration, at_most)

    def test_the_default_output_is_recorded_as_aac_lc_mono_44100_at_128k_for_as_long_as_it_ran(self):
        recorded = self.record("--system-audio")

        info = probe(self.system)
        self.assertEqual((info["codec_name"], info["profile"], info["sample_rate"], info["channels"]),
                         ("aac", "LC", "44100", "1"))
        self.assert_lasts(self.system, recorded)
        audio = Decoded(self.system)
        tone_from = audio.onset(SPEAKERS_TONE)
        self.assertIsNotNone(tone_from, "the output's tone is missing")
        self.assertAlmostEqual(audio.pitch(SPEAKERS_TONE), SPEAKERS_TONE, delta=2)
        # Quiet stretches cost fewer bits; while the tone plays the encoder runs at its rate.
        self.assertAlmostEqual(packet_bit_rate(self.system, tone_from + 0.1, audio.seconds() - 0.1), 128000,
                               delta=128000 * 0.2)

    def test_with_the_microphone_both_tracks_run_side_by_side_and_the_system_track_has_no_microphone(self):
        recorded = self.record("--system-audio", "--mic")

        self.assert_lasts(self.system, recorded)
        self.assert_lasts(self.mic, recorded)
        audio = Decoded(self.system)
        self.assertIsNotNone(audio.onset(SPEAKERS_TONE))
        for at in audio.windows():
            self.assertLess(audio.level(DESK_MIC_TONE, at), UNHEARD, f"the microphone's tone at {at:.1f} s")

    def test_the_recording_follows_the_user_s_output_and_never_picks_up_the_microphone(self):
        def during(started):
            time.sleep(3.0)
            switched = time.monotonic() - started
            self.server.pactl("set-default-sink", "headphones")
            time.sleep(3.0)
            # The recorded sink goes away: the server would move a recording to
            # the default source, the microphone.
            self.unload_module_with("sink_name=headphones")
            time.sleep(3.0)
            self.switched = switched

        recorded = self.record("--system-audio", "--mic", during=during)

        self.assert_lasts(self.system, recorded)
        audio = Decoded(self.system)
        speakers, headphones = audio.onset(SPEAKERS_TONE), audio.onset(HEADPHONES_TONE)
        self.assertIsNotNone(speakers, "the first output's tone is missing")
        self.assertIsNotNone(headphones, "the second output's tone is missing")
        self.assertLess(speakers, headphones)
        self.assertLess(audio.level(HEADPHONES_TONE, speakers, self.switched - 0.2), UNHEARD,
                        "the second output was heard before the switch")
        for at in audio.windows():
            self.assertLess(audio.level(DESK_MIC_TONE, at), UNHEARD, f"the microphone's tone at {at:.1f} s")

    def test_a_server_that_goes_away_fails_the_run_yet_what_was_recorded_stays_playable(self):
        run = BinaryRun(self.server.env, self.dir.name, ["--output-dir", self.rec, "--base-name", "meeting",
                                                   "--system-audio"])
        self.addCleanup(run.kill)
        started = run.wait_for_start()
        time.sleep(3.0)
        self.server.stop()
        lost = time.monotonic() - started
        # The tool waits for the server to come back for ten seconds.
        time.sleep(11.0)
        run.process.send_signal(signal.SIGINT)

        self.assertEqual(run.wait(), 1)
        self.assertIn("Lost the connection to the sound server: Connection terminated", run.errors())
        self.assertGreaterEqual(float(probe(self.system)["duration"]), lost - LENGTH_TOLERANCE)
        audio = Decoded(self.system)
        self.assertIsNotNone(audio.onset(SPEAKERS_TONE))

    def unload_module_with(self, argument):
        for line in self.server.pactl("list", "short", "modules").splitlines():
            if argument in line:
                self.server.pactl("unload-module", line.split("\t")[0])
                return
        self.fail("no module with " + argument)


class SystemAudioStartFailureTest(unittest.TestCase):
    def run_binary(self, env, directory):
        return subprocess.run([BINARY, "--output-dir", directory, "--system-audio"], env=env, capture_output=True,
                              text=True, timeout=PATIENCE, check=False)

    def test_a_server_without_outputs_has_no_display_to_record(self):
        with TestServer("no-sink") as server, tempfile.TemporaryDirectory(prefix="system-e2e-") as directory:
            result = self.run_binary(server.env, directory)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (1, "Error starting capture: No displays available (needed for ScreenCaptureKit audio)\n",
                              ""))
            self.assertEqual(os.listdir(directory), [])

    def test_an_unreachable_server_fails_with_a_readable_error(self):
        with tempfile.TemporaryDirectory(prefix="system-e2e-") as directory:
            result = self.run_binary(unreachable_server_env(directory), directory)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (1, "Error starting capture: Cannot connect to the sound server: Connection refused\n",
                              ""))


if __name__ == "__main__":
    unittest.main()
