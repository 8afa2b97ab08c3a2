"""A recording of both sources onto a disk that fills up: every file's first
failure is told while recording, the run ends with the reason and status 1,
and what was written stays playable; once the disk frees again, both files
resume (the system file with silence for what it lost)."""
import json
import os
import resource
import signal
import struct
import subprocess
import time
import unittest

import test_system_audio as system_audio
from binary_run import PATIENCE, BinaryRun, ServerTestCase, wait_for
from sound_server import SPEAKERS_TONE


# Room for a couple of seconds of the microphone (48 kHz float, 192 KB/s).
ROOM = 512 * 1024


def wav_sizes(path):
    """The data chunk's claimed size, and the bytes that follow its header."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError(f"{path} is not a RIFF WAVE file")
    offset = 12
    while offset + 8 <= len(data):
        chunk, size = data[offset:offset + 4], struct.unpack("<I", data[offset + 4:offset + 8])[0]
        if chunk == b"data":
            return size, len(data) - offset - 8, struct.unpack("<I", data[4:8])[0], len(data)
        offset += 8 + size + size % 2
    raise AssertionError(f"{path} has no data chunk")


def decoded_seconds(path):
    """How long ffmpeg decodes the file's audio for."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                            text=True, timeout=PATIENCE)
    if result.returncode != 0 or result.stderr.strip():
        raise AssertionError(f"{path} does not decode cleanly: {result.stderr}")
    probe = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_entries", "format=duration",
                            path], capture_output=True, text=True, timeout=PATIENCE, check=True)
    return float(json.loads(probe.stdout)["format"]["duration"])


class FullDiskTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        os.mkdir(self.rec)

    def small_disk(self, size=ROOM):
        """Mounts a small filesystem on the output folder, when this machine
        lets us; returns the reason a write will fail with."""
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", self.rec],
                                 capture_output=True, timeout=PATIENCE).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", "-l", self.rec], timeout=PATIENCE)
            return "No space left on device"
        return None

    def start_recording(self, size_limited):
        args = ["--output-dir", self.rec, "--system-audio", "--mic", "--control-file", self.control]
        if not size_limited:
            return BinaryRun(self.server.env, self.dir.name, args)
        # Without the right to mount, a file-size limit stands in; the child
        # inherits it (Python already ignores SIGXFSZ, and so does the tool).
        previous = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (ROOM, previous[1]))
        try:
            return BinaryRun(self.server.env, self.dir.name, args)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, previous)

    def test_a_full_disk_is_told_at_once_fails_the_run_and_leaves_playable_files(self):
        reason = self.small_disk()
        size_limited = reason is None
        reason = reason or "File too large"
        mic = os.path.join(self.rec, "recording-mic.wav")
        system = os.path.join(self.rec, "recording-system.m4a")
        run = self.start_recording(size_limited)
        self.addCleanup(run.kill)
        run.wait_for_start()

        wait_for(lambda: "Mic write error: " in run.errors() or run.process.poll() is not None, "the mic's failure")
        self.assertIsNone(run.process.poll(), "the recording goes on after a failed write")
        self.assertIn(f"Mic write error: Cannot write to the audio file {mic}: {reason}\n", run.errors())
        time.sleep(1.5)  # the system track keeps recording, and meets the full disk too
        run.process.send_signal(signal.SIGINT)

        self.assertEqual(run.wait(), 1, run.errors())
        warnings = run.errors().splitlines()
        self.assertTrue(warnings[-1].startswith("Error: "), warnings)
        self.assertIn(reason, warnings[-1])
        told = [line.split(" write error: ", 1)[1] for line in warnings[:-1] if " write error: " in line]
        self.assertIn(warnings[-1][len("Error: "):], told, "the run ends with the first failure it told")
        self.assertEqual(run.lines()[-1], "Stopping capture...")
        with open(self.control, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["status"], "recording", "a failed run never says \"stopped\"")

        claimed, on_disk, riff, length = wav_sizes(mic)
        self.assertEqual(claimed + claimed % 2, on_disk, "the WAV header claims exactly the samples on disk")
        self.assertEqual(riff, length - 8)
        self.assertEqual(claimed % 4, 0, "whole 32-bit frames only")
        self.assertGreater(decoded_seconds(mic), 1.0)
        # Needs the system-audio writer that keeps its fragments decodable.
        self.assertGreater(decoded_seconds(system), 1.0)

    def test_a_disk_that_fills_and_frees_again_has_both_files_resume_and_fails_the_run_with_the_reason(self):
        if self.small_disk(8 * 1024 * 1024) is None:
            self.skipTest("cannot mount a small filesystem here")
        mic = os.path.join(self.rec, "recording-mic.wav")
        system = os.path.join(self.rec, "recording-system.m4a")
        run = BinaryRun(self.server.env, self.dir.name,
                        ["--output-dir", self.rec, "--system-audio", "--mic", "--control-file", self.control])
        self.addCleanup(run.kill)
        started = run.wait_for_start()
        time.sleep(2.0)

        filler = os.path.join(self.rec, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, bytes(4096)) > 0:
                pass
        except OSError:
            pass  # the disk is full
        finally:
            os.close(fd)
        wait_for(lambda: ("Mic write error: " in run.errors() and "System audio write error: " in run.errors())
                 or run.process.poll() is not None, "both files' failures")
        self.assertIsNone(run.process.poll(), "the recording goes on while the disk is full")
        os.remove(filler)
        mic_when_freed = os.path.getsize(mic)
        time.sleep(3.0)
        stopping = time.monotonic()
        run.process.send_signal(signal.SIGINT)

        self.assertEqual(run.wait(), 1, run.errors())
        last = run.errors().splitlines()[-1]
        self.assertTrue(last.startswith("Error: ") and last.endswith(": No space left on device"), last)
        self.assertGreater(os.path.getsize(mic), mic_when_freed + 48000 * 4, "the microphone's file resumed")
        self.assertGreater(decoded_seconds(mic), 3.0)

        self.assertGreater(decoded_seconds(system), 0)  # decodes cleanly
        audio = system_audio.Decoded(system)
        self.assertGreaterEqual(audio.seconds(), stopping - started - system_audio.LENGTH_TOLERANCE,
                                "silence stands in for what the full disk lost")
        self.assertLessEqual(audio.seconds(), run.ended - run.spawned)
        self.assertGreater(audio.level(SPEAKERS_TONE, audio.seconds() - 1.0, audio.seconds() - 0.5),
                           system_audio.HEARD, "the system file resumed")


if __name__ == "__main__":
    unittest.main()
