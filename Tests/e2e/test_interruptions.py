"""A take interrupted midway keeps wall time: after the process is stopped and
continued, each track holds the audio where it was captured, silence only for
what nobody captured, and both files last the wall-clock time of the recording."""
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave
from array import array

from binary_run import BinaryRun
from device_priority import take_device_priority
from media_files import decoded
from sound_server import TestServer

STALL_AT = 4.0
STALL_SECONDS = 3.0
RECORD_SECONDS = 12.0
# Where a sound goes, and how far the two files and the wall clock may part.
PLACE_TOLERANCE = 0.050
LENGTH_TOLERANCE = 0.100
# Short bursts of a tone no shape plays, on both the output and the
# microphone: one before the interruption and one after it, this far apart in
# the played file, so in wall time.
MARKER_TONE = 3000.0
MARKER_SECONDS = 0.2
MARKERS_AT = (2.0, 9.0)
# Goertzel windows, and the share of a full-scale tone's power that counts as sounding.
WINDOW_SECONDS = 0.005
SOUNDING = 0.01


def tone_power(samples, rate, tone, start, length):
    """The tone's power in samples[start:start+length] (Goertzel), 0.5 for a full-scale sine."""
    coefficient = 2 * math.cos(2 * math.pi * tone / rate)
    previous = before = 0.0
    for sample in samples[start:start + length]:
        previous, before = sample + coefficient * previous - before, previous
    power = previous * previous + before * before - coefficient * previous * before
    return 2 * power / (length * length)


def sounding(path, tone, level):
    """(start, end) in seconds of each stretch of the file where `tone` sounds at
    a `level` share of the power it has at full scale."""
    samples, rate = decoded(path)
    window = int(WINDOW_SECONDS * rate)
    stretches, begun = [], None
    for start in range(0, len(samples) - window + 1, window):
        on = tone_power(samples, rate, tone, start, window) > level * 0.5
        if on and begun is None:
            begun = start
        if not on and begun is not None:
            stretches.append((begun / rate, start / rate))
            begun = None
    if begun is not None:
        stretches.append((begun / rate, len(samples) / rate))
    return stretches, len(samples) / rate


def write_wav(path, rate, seconds, sounding_at):
    """A mono WAV file of `seconds`, silent but where `sounding_at(i)` gives a tone's phase step."""
    frames = array("h", bytes(2 * int(seconds * rate)))
    for i, step in sounding_at(rate, len(frames)):
        frames[i] = int(16000 * math.sin(step))
    if sys.byteorder == "big":
        frames.byteswap()
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(frames.tobytes())


def write_markers(path, rate, seconds):
    """Silence but for marker bursts at MARKERS_AT."""
    write_wav(path, rate, seconds, lambda rate, count: (
        (int(at * rate) + i, 2 * math.pi * MARKER_TONE * i / rate)
        for at in MARKERS_AT for i in range(int(MARKER_SECONDS * rate))))


class InterruptionTest(unittest.TestCase):
    def setUp(self):
        self.server = TestServer("normal").start()
        self.addCleanup(self.server.stop)
        directory = tempfile.TemporaryDirectory(prefix="interrupted-")
        self.addCleanup(directory.cleanup)
        self.dir = directory.name
        self.rec = os.path.join(self.dir, "rec")
        self.system = os.path.join(self.rec, "recording-system.m4a")
        self.mic = os.path.join(self.rec, "recording-mic.wav")

    def record(self, interrupt, *tracks):
        """Records until RECORD_SECONDS after the start line; `interrupt(run)`
        runs STALL_AT seconds in. Returns the wall time from the start line to
        the signal and from the launch to the exit."""
        run = BinaryRun(self.server.env, self.dir, ["--output-dir", self.rec, *tracks])
        self.addCleanup(run.kill)
        started = run.wait_for_start()
        time.sleep(STALL_AT)
        interrupt(run)
        time.sleep(max(0.0, started + RECORD_SECONDS - time.monotonic()))
        signalled = time.monotonic()
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(), 0, run.errors())
        return signalled - started, run.ended - run.spawned

    def test_a_stopped_and_continued_process_keeps_wall_time_on_both_tracks(self):
        # The markers play into the output and the microphone's bus from just
        # before the launch, at a device's priority: this test's own
        # processes, ended with it.
        for sink, rate in (("speakers", 44100), ("micbus", 48000)):
            path = os.path.join(self.dir, f"markers-{rate}.wav")
            write_markers(path, rate, MARKERS_AT[-1] + 1)
            player = subprocess.Popen(["paplay", "--device", sink, path], env=self.server.env,
                                      preexec_fn=take_device_priority)
            self.addCleanup(player.wait)
            self.addCleanup(player.kill)

        def stall(run):
            run.process.send_signal(signal.SIGSTOP)
            time.sleep(STALL_SECONDS)
            run.process.send_signal(signal.SIGCONT)

        took, lived = self.record(stall, "--system-audio", "--mic")
        heard = {path: sounding(path, MARKER_TONE, SOUNDING) for path in (self.system, self.mic)}
        seen = dict(took=took, lived=lived, heard=heard)
        for path, (markers, length) in heard.items():
            with self.subTest(path=os.path.basename(path)):
                self.assertGreater(length, took - LENGTH_TOLERANCE, seen)
                self.assertLess(length, lived + LENGTH_TOLERANCE, seen)
                self.assertEqual(len(markers), len(MARKERS_AT), seen)
                apart = markers[1][0] - markers[0][0]
                self.assertAlmostEqual(apart, MARKERS_AT[1] - MARKERS_AT[0], delta=PLACE_TOLERANCE, msg=seen)
        self.assertAlmostEqual(heard[self.system][1], heard[self.mic][1], delta=LENGTH_TOLERANCE, msg=seen)


if __name__ == "__main__":
    unittest.main()
