"""A take interrupted midway keeps wall time: after the process is stopped and
continued, or after the recorded output is suspended and resumed, each track
holds the audio where it was captured, silence only for what nobody captured,
and both files last the wall-clock time of the recording."""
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
from sound_server import DESK_MIC_TONE, KIND, SPEAKERS_TONE, TestServer

STALL_AT = 4.0
STALL_SECONDS = 3.0
RECORD_SECONDS = 12.0
# The least of the take that follows an interruption (pactl can take
# seconds on a loaded machine).
AFTER_INTERRUPTION = 3.0
# Where a sound goes, and how far the two files and the wall clock may part.
PLACE_TOLERANCE = 0.050
LENGTH_TOLERANCE = 0.100
# Short bursts of a tone no shape plays, on both the output and the
# microphone: one before the interruption and one after it, this far apart in
# the played file, so in wall time. The players start just before the launch:
# a launch that takes up to three seconds (one took two on a loaded machine)
# still has the first burst after the recording's start, and the second after
# the interruption.
MARKER_TONE = 3000.0
MARKER_SECONDS = 0.2
MARKERS_AT = (3.0, 10.0)
# The tone a suspended device plays after its resume instead of its own.
RESUMED_TONE = 1500.0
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


def write_tone(path, rate, seconds, tone):
    write_wav(path, rate, seconds, lambda rate, count: ((i, 2 * math.pi * tone * i / rate) for i in range(count)))


class InterruptionTest(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory(prefix="interrupted-")
        self.addCleanup(directory.cleanup)
        self.dir = directory.name

    def take(self, name):
        """A server of its own and a directory of its own for one take:
        self.server, and the files self.system and self.mic in self.rec."""
        self.server = TestServer("normal").start()
        self.addCleanup(self.server.stop)
        self.take_dir = os.path.join(self.dir, name)
        os.makedirs(self.take_dir)
        self.rec = os.path.join(self.take_dir, "rec")
        self.system = os.path.join(self.rec, "recording-system.m4a")
        self.mic = os.path.join(self.rec, "recording-mic.wav")

    def record(self, interrupt, *tracks):
        """Records until RECORD_SECONDS after the start line, and at least
        AFTER_INTERRUPTION after `interrupt(run)`, which runs STALL_AT seconds
        in. Returns the wall time from the start line to the signal and from
        the launch to the exit; self.moments holds the start line's, the
        signal's and the exit's moments."""
        run = BinaryRun(self.server.env, self.take_dir, ["--output-dir", self.rec, *tracks])
        self.addCleanup(run.kill)
        started = run.wait_for_start()
        time.sleep(STALL_AT)
        interrupt(run)
        time.sleep(max(0.0, started + RECORD_SECONDS - time.monotonic(), AFTER_INTERRUPTION))
        signalled = time.monotonic()
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(), 0, run.errors())
        self.moments = dict(started=started, signalled=signalled, ended=run.ended)
        return signalled - started, run.ended - run.spawned

    def play(self, sink, path):
        """Plays `path` into `sink` at a device's priority until the test ends."""
        player = subprocess.Popen(["paplay", "--device", sink, path], env=self.server.env,
                                  preexec_fn=take_device_priority)
        self.addCleanup(player.wait)
        self.addCleanup(player.kill)

    def mute_inputs(self, sink):
        index = next(line.split()[0] for line in self.server.pactl("list", "short", "sinks").splitlines()
                     if line.split()[1] == sink)
        for line in self.server.pactl("list", "short", "sink-inputs").splitlines():
            if line.split()[1] == index:
                self.server.pactl("set-sink-input-mute", line.split()[0], "1")

    def test_a_stopped_and_continued_process_keeps_wall_time_on_both_tracks(self):
        self.take("stalled")
        # The markers play into the output and the microphone's bus from just
        # before the launch: this test's own processes, ended with it.
        for sink, rate in (("speakers", 44100), ("micbus", 48000)):
            path = os.path.join(self.dir, f"markers-{rate}.wav")
            write_markers(path, rate, MARKERS_AT[-1] + 1)
            self.play(sink, path)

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

    @unittest.skipIf(KIND == "pipewire", "PipeWire suspends nothing for its recording clients (parecord too): "
                                         "suspend-sink, like a node's own Suspend command, leaves the monitor "
                                         "delivering silence for good, and suspend-source leaves the source "
                                         "delivering as before")
    def test_a_suspended_device_leaves_silence_only_while_suspended(self):
        # The device suspended, the track that records it, the sink its tone
        # plays into (at the sink's rate) and that tone, and whether it resumes
        # before the stop. The microphone is a sink's monitor made a source,
        # which holds back audio over a suspension as an output's monitor does.
        cases = (
            ("output", ("suspend-sink", "speakers"), "--system-audio", ("speakers", 44100), SPEAKERS_TONE, True),
            ("microphone", ("suspend-source", "desk_mic"), "--mic", ("micbus", 48000), DESK_MIC_TONE, True),
            ("output-until-the-stop", ("suspend-sink", "speakers"), "--system-audio", ("speakers", 44100),
             SPEAKERS_TONE, False),
        )
        for name, (command, device), track, (sink, rate), tone, resumes in cases:
            with self.subTest(name):
                self.take(name)
                resumed_tone = os.path.join(self.take_dir, "resumed.wav")
                write_tone(resumed_tone, rate, RECORD_SECONDS, RESUMED_TONE)
                moments = {}

                def suspend(run):
                    moments["suspending"] = time.monotonic()
                    self.server.pactl(command, device, "1")
                    moments["suspended"] = time.monotonic()
                    # The device's own tone gives way to another, heard only after the resume.
                    self.mute_inputs(sink)
                    self.play(sink, resumed_tone)
                    time.sleep(max(0.0, moments["suspended"] + STALL_SECONDS - time.monotonic()))
                    if resumes:
                        moments["resuming"] = time.monotonic()
                        self.server.pactl(command, device, "0")
                        moments["resumed"] = time.monotonic()

                took, lived = self.record(suspend, track)
                moments.update(self.moments)
                path = self.system if track == "--system-audio" else self.mic
                before, length = sounding(path, tone, 0.1)
                after, _ = sounding(path, RESUMED_TONE, 0.1)
                seen = dict(moments, before=before, after=after, length=length)
                self.assertGreater(length, took - LENGTH_TOLERANCE, seen)
                self.assertLess(length, lived + LENGTH_TOLERANCE, seen)
                self.assertTrue(before, seen)
                if not resumes:
                    # Silence from the suspension to the stop, and nothing after.
                    self.assertEqual(after, [], seen)
                    silence = length - before[-1][1]
                    self.assertGreater(silence, moments["signalled"] - moments["suspended"] - PLACE_TOLERANCE, seen)
                    self.assertLess(silence, moments["ended"] - moments["suspending"] + PLACE_TOLERANCE, seen)
                    continue
                self.assertTrue(after, seen)
                heard = sorted(before + after)
                gaps = [(heard[i][1], heard[i + 1][0]) for i in range(len(heard) - 1)]
                self.assertTrue(gaps, seen)
                silence = max(gaps, key=lambda gap: gap[1] - gap[0])
                # What the device captured before the suspension and handed
                # over only after the resume lies before the silence: the
                # resumed tone starts where the silence ends.
                self.assertGreaterEqual(after[0][0], silence[1], seen)
                self.assertLess(after[0][0] - silence[1], PLACE_TOLERANCE, seen)
                # The silence lasts as long as the suspension.
                self.assertGreater(silence[1] - silence[0],
                                   moments["resuming"] - moments["suspended"] - PLACE_TOLERANCE, seen)
                self.assertLess(silence[1] - silence[0], moments["resumed"] - moments["suspending"] + PLACE_TOLERANCE,
                                seen)


if __name__ == "__main__":
    unittest.main()
