"""Whole recording sessions of the built binary against a private sound server:
the lines, the control file over a run, the three ways to stop, and files that decode."""
import json
import os
import signal
import subprocess
import time
import unittest

from binary_run import PATIENCE, BinaryRun, ServerTestCase, wait_for
from sound_server import unreachable_server_env

def catches(pid, signal_number):
    """Whether the process has a handler of its own for the signal."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) >> (signal_number - 1) & 1 == 1
    return False


def probe(path):
    """The first stream's codec, rate, channels and the file's duration, as ffprobe decodes them."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-print_format", "json", "-show_entries",
         "stream=codec_name,sample_rate,channels:format=duration", path],
        capture_output=True, text=True, timeout=PATIENCE, check=True)
    document = json.loads(result.stdout)
    stream = document["streams"][0]
    return stream["codec_name"], int(stream["sample_rate"]), stream["channels"], float(document["format"]["duration"])


class RecordingSessionTest(ServerTestCase):

    def start(self, *args, env=None):
        session = BinaryRun(env or self.server.env, self.dir.name, list(args))
        self.addCleanup(session.kill)
        return session

    def wait_for_audio(self, path, size):
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > size, f"audio in {path}")

    def assert_stopped_cleanly(self, session, system, mic):
        self.assertEqual(session.wait(), 0, session.errors())
        self.assertEqual(session.errors(), "")
        lines = session.lines()
        document = self.control_document()
        self.assertEqual(document["status"], "stopped")
        self.assertEqual(lines[2:5], ["", "Stopping capture...",
                                      f"Recording stopped. Duration: {document['durationSec']}s"])
        expected_paths = ([f"System audio: {system}"] if system else []) + ([f"Mic audio: {mic}"] if mic else [])
        self.assertEqual(lines[5:], expected_paths)
        return document

    def test_a_signal_stops_a_recording_of_both_sources(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                base = signal_number.name.lower()
                system = f"{self.rec}/{base}-system.m4a"
                mic = f"{self.rec}/{base}-mic.wav"
                session = self.start("--output-dir", f" {self.rec}\n", "--base-name", base, "--system-audio",
                                     "--mic", "--control-file", self.control)
                session.wait_for_line("Press Ctrl+C to stop...")
                self.assertEqual(session.lines()[0], "Recording started (system=true mic=true)")
                # Written right after that line.
                wait_for(lambda: (self.control_document() or {}).get("pid") == session.process.pid, "the first write")
                first = self.control_document()
                self.assertEqual((first["status"], first["durationSec"]), ("recording", 0))
                self.assertEqual((first["systemAudioPath"], first["micPath"]), (system, mic))
                # Half a second of 48 kHz mono float has reached the microphone file.
                self.wait_for_audio(mic, 96000)

                session.process.send_signal(signal_number)

                self.assert_stopped_cleanly(session, system, mic)
                codec, rate, channels, duration = probe(system)
                self.assertEqual((codec, rate, channels), ("aac", 44100, 1))
                self.assertGreater(duration, 0.1)
                codec, rate, channels, duration = probe(mic)
                self.assertEqual((rate, channels), (48000, 1))
                self.assertGreaterEqual(duration, 0.5)

    def test_a_stop_request_in_the_control_file_stops_the_recording(self):
        mic = f"{self.rec}/recording-mic.wav"
        session = self.start("--output-dir", self.rec, "--mic", "--control-file", self.control)
        session.wait_for_line("Press Ctrl+C to stop...")
        self.wait_for_audio(mic, 96000)

        with open(self.control, "w", encoding="utf-8") as f:
            f.write('{"status": "stop", "requestedBy": "supervisor"}')

        self.assert_stopped_cleanly(session, None, mic)
        self.assertEqual(probe(mic)[1:3], (48000, 1))

    def test_the_control_file_is_rewritten_every_five_seconds(self):
        session = self.start("--output-dir", self.rec, "--system-audio", "--control-file", self.control)
        session.wait_for_line("Press Ctrl+C to stop...")

        wait_for(lambda: (self.control_document() or {}).get("durationSec", 0) >= 5, "the first periodic write")
        document = self.control_document()
        self.assertEqual(document["status"], "recording")
        self.assertEqual(document["durationSec"] % 5, 0)
        self.assertEqual(document["pid"], session.process.pid)
        self.assertEqual(sorted(document), ["durationSec", "pid", "startedAt", "status", "systemAudioPath"])

        session.process.send_signal(signal.SIGINT)
        stopped = self.assert_stopped_cleanly(session, f"{self.rec}/recording-system.m4a", None)
        self.assertGreaterEqual(stopped["durationSec"], 5)

    def start_while_the_server_is_paused(self, *args):
        """Starts a session against the paused server and sends SIGINT once its
        handlers are in place, so the start is still waiting for the server;
        returns the session and when the signal was sent."""
        self.server.pause()
        self.addCleanup(self.server.resume)
        session = self.start("--output-dir", self.rec, "--control-file", self.control, *args)
        wait_for(lambda: catches(session.process.pid, signal.SIGINT), "the signal handlers")
        session.process.send_signal(signal.SIGINT)
        return session, time.monotonic()

    def test_a_signal_during_a_slow_start_lets_it_complete_and_the_run_ends_cleanly(self):
        system = f"{self.rec}/recording-system.m4a"
        mic = f"{self.rec}/recording-mic.wav"
        session, signalled = self.start_while_the_server_is_paused("--system-audio", "--mic")
        # Longer than a start used to be given after a signal, well short of
        # the two seconds it now has.
        time.sleep(1.0)
        self.assertIsNone(session.process.poll(), "the start waits for the server")
        self.server.resume()
        resumed = time.monotonic() - signalled
        self.assertLess(resumed, 2.0)

        self.assertEqual(session.wait(), 0, session.errors())
        self.assertEqual(session.lines()[:2], ["Recording started (system=true mic=true)", "Press Ctrl+C to stop..."])
        self.assert_stopped_cleanly(session, system, mic)
        self.assertEqual(probe(system)[:3], ("aac", 44100, 1))
        self.assertEqual(probe(mic)[1:3], (48000, 1))

    def test_a_start_still_hanging_two_seconds_after_a_signal_is_abandoned(self):
        session, _ = self.start_while_the_server_is_paused("--system-audio", "--mic")
        # The start would complete at once after this, but it is abandoned by now.
        time.sleep(3.0)
        self.server.resume()

        self.assertEqual(session.wait(), 1, session.errors())
        self.assertEqual((session.lines(), session.errors()),
                         (["Error starting capture: Stop requested before the capture had started"], ""))
        self.assertIsNone(self.control_document(), "no control file is written")

    def test_a_start_failure_prints_its_error_and_leaves_the_control_file_alone(self):
        with open(self.control, "w", encoding="utf-8") as f:
            f.write("previous")
        cases = [
            (unreachable_server_env(self.dir.name), ["--system-audio", "--mic"],
             "Error starting capture: Cannot connect to the sound server: "),
            (self.server.env, ["--mic", "--mic-device-id", "no_such_mic"],
             "Error starting capture: Requested microphone device was not found: no_such_mic"),
        ]
        for env, captures, line in cases:
            with self.subTest(captures=captures):
                session = self.start("--output-dir", self.rec, "--control-file", self.control, *captures, env=env)
                self.assertEqual(session.wait(), 1)
                self.assertEqual(session.errors(), "")
                lines = session.lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(line), lines[0])
                with open(self.control, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "previous")


if __name__ == "__main__":
    unittest.main()
