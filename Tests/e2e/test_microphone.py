"""Microphone recordings of the built binary against private sound servers:
the source's own format, its tone, a length that matches the time recorded,
device ids, start failures, and a file that survives the process being killed."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from array import array

from binary_run import BINARY, PATIENCE, BinaryRun, ServerTestCase
from sound_server import DESK_MIC_TONE, KIND, unreachable_server_env

MIC_UNAVAILABLE = "Error starting capture: No audio input device available for microphone capture"


def probe(path):
    """Codec, rate, channels and duration of the file's audio, as ffprobe decodes it."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-print_format", "json", "-show_entries",
         "stream=codec_name,sample_rate,channels,duration", path],
        capture_output=True, text=True, timeout=PATIENCE, check=True)
    stream = json.loads(result.stdout)["streams"][0]
    return stream["codec_name"], int(stream["sample_rate"]), stream["channels"], float(stream["duration"])


def tone_frequency(path, channel):
    """The tone of one channel in Hz, from its rising zero crossings; sox decodes the file,
    without dither, so that silence stays silent instead of crossing zero."""
    raw = subprocess.run(["sox", "-V1", "-D", path, "-t", "s16", "-e", "signed-integer", "-", "remix", str(channel + 1)],
                         capture_output=True, timeout=PATIENCE, check=True).stdout
    samples = array("h", raw)
    if sys.byteorder == "big":
        samples.byteswap()
    rate = probe(path)[1]
    crossings = [i - 1 + samples[i - 1] / (samples[i - 1] - samples[i])
                 for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


class MicrophoneTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        self.mic = os.path.join(self.rec, "recording-mic.wav")

    def start(self, *args, env=None):
        run = BinaryRun(env or self.server.env, self.dir.name, ["--output-dir", self.rec, "--mic", *args])
        self.addCleanup(run.kill)
        return run

    def assert_fails_with(self, line, *args, env=None):
        run = self.start(*args, env=env)
        self.assertEqual(run.wait(), 1, run.errors())
        self.assertEqual((run.lines(), run.errors()), ([line], ""))


class MicrophoneRecordingTest(MicrophoneTest):
    def record(self, stop, *args, seconds=3.0):
        """Records for about `seconds`, stops the run with `stop`, and returns how
        long the microphone was certainly recording and at most could have been."""
        run = self.start("--control-file", self.control, *args)
        started = run.wait_for_start()
        time.sleep(seconds)
        stopping = time.monotonic()
        stop(run)
        self.assertEqual(run.wait(), 0, run.errors())
        self.assertEqual(run.errors(), "")
        self.assertEqual(run.lines()[-3:-1], ["Stopping capture...", f"Recording stopped. Duration: "
                                              f"{self.stopped_duration()}s"])
        self.assertEqual(run.lines()[-1], f"Mic audio: {self.mic}")
        return stopping - started, run.ended - run.spawned

    def stopped_duration(self):
        with open(self.control, encoding="utf-8") as f:
            document = json.load(f)
        self.assertEqual(document["status"], "stopped")
        return document["durationSec"]

    def request_stop(self, run):
        with open(self.control, "w", encoding="utf-8") as f:
            f.write('{"status": "stop"}')

    def test_the_default_source_is_recorded_whole_until_each_kind_of_stop(self):
        stops = [("SIGINT", lambda run: run.process.send_signal(signal.SIGINT)),
                 ("SIGTERM", lambda run: run.process.send_signal(signal.SIGTERM)),
                 ("control file", self.request_stop)]
        for name, stop in stops:
            with self.subTest(stop=name):
                at_least, at_most = self.record(stop)

                codec, rate, channels, duration = probe(self.mic)
                # desk_mic: 48 kHz mono float
                self.assertEqual((codec, rate, channels), ("pcm_f32le", 48000, 1))
                self.assertGreaterEqual(duration, at_least - 0.3)
                self.assertLessEqual(duration, at_most)
                self.assertAlmostEqual(tone_frequency(self.mic, 0), DESK_MIC_TONE, delta=2)

    def test_a_source_chosen_by_id_is_recorded_in_its_own_format(self):
        at_least, at_most = self.record(lambda run: run.process.send_signal(signal.SIGINT),
                                        "--mic-device-id", " \tcafe_mic\n ", seconds=2.0)

        codec, rate, channels, duration = probe(self.mic)
        # cafe_mic: 44.1 kHz stereo 16-bit; PipeWire reports every source as
        # float32, a remapped one at its graph's rate.
        expected = ("pcm_s16le", 44100, 2) if KIND == "pulseaudio" else ("pcm_f32le", 48000, 2)
        self.assertEqual((codec, rate, channels), expected)
        self.assertGreaterEqual(duration, at_least - 0.3)
        self.assertLessEqual(duration, at_most)
        for channel in (0, 1):
            self.assertAlmostEqual(tone_frequency(self.mic, channel), DESK_MIC_TONE, delta=2)

    def test_a_killed_run_leaves_a_file_that_plays_all_but_its_last_moments(self):
        run = self.start()
        started = run.wait_for_start()
        time.sleep(3.0)
        killed = time.monotonic()
        run.process.kill()
        run.wait()

        codec, rate, channels, duration = probe(self.mic)
        self.assertEqual((codec, rate, channels), ("pcm_f32le", 48000, 1))
        self.assertGreaterEqual(duration, killed - started - 1.0)
        # The header accounts for the samples in the file, never more, and
        # leaves out at most the last second of them.
        samples = (os.path.getsize(self.mic) - self.header_size()) // 4
        self.assertLessEqual(duration, samples / rate + 1 / rate)
        self.assertLess(samples / rate - duration, 1.0)
        self.assertAlmostEqual(tone_frequency(self.mic, 0), DESK_MIC_TONE, delta=2)

    def header_size(self):
        with open(self.mic, "rb") as f:
            head = f.read(4096)
        return head.index(b"data") + 8

    def test_an_unknown_id_fails_and_leaves_an_existing_file_alone(self):
        os.makedirs(self.rec)
        with open(self.mic, "wb") as f:
            f.write(b"an earlier recording")

        self.assert_fails_with("Error starting capture: Requested microphone device was not found: Cafe_Mic",
                               "--mic-device-id", "  Cafe_Mic ")

        with open(self.mic, "rb") as f:
            self.assertEqual(f.read(), b"an earlier recording")


class MicrophoneWithoutSourcesTest(MicrophoneTest):
    shape = "empty"

    def test_the_start_fails_as_no_input_is_available(self):
        for args in ([], ["--mic-device-id", "desk_mic"]):
            with self.subTest(args=args):
                expected = MIC_UNAVAILABLE if not args else \
                    "Error starting capture: Unable to enumerate audio devices (status 0)"
                self.assert_fails_with(expected, *args)
                self.assertFalse(os.path.exists(self.mic))


class MicrophoneWithoutServerTest(unittest.TestCase):
    def test_the_start_fails_with_a_readable_error(self):
        with tempfile.TemporaryDirectory(prefix="mic-e2e-") as directory:
            for args in ([], ["--mic-device-id", "desk_mic"]):
                with self.subTest(args=args):
                    result = subprocess.run([BINARY, "--output-dir", directory, "--mic", *args],
                                            env=unreachable_server_env(directory), capture_output=True,
                                            text=True, timeout=PATIENCE, check=False)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, MIC_UNAVAILABLE + "\n", ""))


if __name__ == "__main__":
    unittest.main()
