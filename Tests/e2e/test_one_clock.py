"""Both tracks on one clock: a microphone whose crystal runs 500 ppm fast or
slow recorded beside an output whose crystal runs 500 ppm the other way, for a
minute and a half. Each file's own
time matches the wall time it spans (counted in cycles of a tone that holds in
wall time), the two files are as long as each other, the tone keeps its
frequency and no window of either file clicks."""
import os
import signal
import tempfile
import time
import unittest

from binary_run import BinaryRun
from media_files import decoded
from paced_sink import PacedSink
from paced_source import PacedSource
from sound_server import TestServer

RECORD_SECONDS = 90
# Counting stays clear of the ends: the first audio and the last piece.
MARGIN_SECONDS = 5
MIC_TONE = 1000.0
TOLERANCE_SECONDS = 0.020
# Drift uncorrected would put the microphone this far off over the count
# (40 ms at 500 ppm): the check above tells it from a corrected file.
DRIFT_PPM = 500.0
WINDOW_SECONDS = 1.0
# How soon a device's clock is measured depends on how evenly its pieces
# arrive, so on how busy the machine is: a quiet one trusts its estimate within
# about ten seconds, a loaded one later. Until then a track may run at the
# device's own rate, steered towards wall time. The tool trusts whatever it has
# learnt by 50 s and steers a residue out within 10 s more: from here on every
# window must hold the tone.
SETTLED_SECONDS = 60
# A settled window's tone may move by this much: the resampler's steering is a
# few hundred ppm at most (0.3 Hz at 1 kHz); a file counted at the device's
# rate would be 0.5 Hz off for the whole recording.
WINDOW_TOLERANCE_HZ = 0.4
# Before that, a window is off by no more than the drift itself and the
# steering on top of it.
UNSETTLED_TOLERANCE_HZ = WINDOW_TOLERANCE_HZ + DRIFT_PPM * 1e-6 * MIC_TONE
# A click is a sample-to-sample jump far above the tone's own steepest.
CLICK_FACTOR = 2.0


def rising_crossings(samples, first, last):
    """Where the signal crosses zero upwards between two frames, interpolated."""
    return [i - 1 + samples[i - 1] / (samples[i - 1] - samples[i])
            for i in range(max(first, 1), last) if samples[i - 1] < 0 <= samples[i]]


def frequency(crossings, rate):
    """The tone the crossings show; 0 where it does not sound (fewer than two)."""
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


class Track:
    def __init__(self, path, tone):
        self.samples, self.rate = decoded(path)
        self.tone = tone
        self.seconds = len(self.samples) / self.rate

    def time_error(self):
        """The file's own time between two points less the wall time the tone's
        cycles show between them."""
        margin = MARGIN_SECONDS * self.rate
        crossings = rising_crossings(self.samples, margin, len(self.samples) - margin)
        if len(crossings) < 2:
            return float("inf")  # no tone to count: no wall time shown
        own = (crossings[-1] - crossings[0]) / self.rate
        wall = (len(crossings) - 1) / self.tone
        return own - wall

    def window_frequencies(self):
        """Each window's start in seconds and its tone; 0 Hz where the window is silent."""
        step = int(WINDOW_SECONDS * self.rate)
        margin = MARGIN_SECONDS * self.rate
        return [(start / self.rate, frequency(rising_crossings(self.samples, start, start + step), self.rate))
                for start in range(margin, len(self.samples) - margin - step, step)]

    def jumps(self):
        """The steepest sample-to-sample step, and the tone's own (its 99th percentile)."""
        margin = MARGIN_SECONDS * self.rate
        steps = sorted(abs(self.samples[i] - self.samples[i - 1]) for i in range(margin, len(self.samples) - margin))
        return steps[-1], steps[int(len(steps) * 0.99)]


class OneClockTest(unittest.TestCase):
    def record(self, mic_drift_ppm, output_drift_ppm):
        with TestServer("outputs-only") as server, \
                PacedSource(server, drift_ppm=mic_drift_ppm, tone=MIC_TONE) as mic, \
                PacedSink(server, drift_ppm=output_drift_ppm) as output:
            with tempfile.TemporaryDirectory(prefix="one-clock-") as directory:
                rec = os.path.join(directory, "rec")
                run = BinaryRun(server.env, directory, ["--output-dir", rec, "--system-audio", "--mic",
                                                        "--mic-device-id", mic.name])
                self.addCleanup(run.kill)
                run.wait_for_start()
                time.sleep(RECORD_SECONDS)
                run.process.send_signal(signal.SIGINT)
                self.assertEqual(run.wait(), 0, run.errors())
                return (Track(os.path.join(rec, "recording-system.m4a"), output.wall_tone),
                        Track(os.path.join(rec, "recording-mic.wav"), MIC_TONE))

    def test_a_drifting_microphone_and_output_keep_wall_time_and_end_together(self):
        for mic_drift_ppm, output_drift_ppm in ((DRIFT_PPM, -DRIFT_PPM), (-DRIFT_PPM, DRIFT_PPM)):
            with self.subTest(mic_drift_ppm=mic_drift_ppm, output_drift_ppm=output_drift_ppm):
                system, mic = self.record(mic_drift_ppm, output_drift_ppm)
                self.assertGreater(mic.seconds, RECORD_SECONDS)
                for name, track in (("system", system), ("mic", mic)):
                    self.assertAlmostEqual(track.time_error(), 0.0, delta=TOLERANCE_SECONDS, msg=name)
                    for at, heard in track.window_frequencies():
                        tolerance = WINDOW_TOLERANCE_HZ if at >= SETTLED_SECONDS else UNSETTLED_TOLERANCE_HZ
                        self.assertAlmostEqual(heard, track.tone, delta=tolerance * track.tone / MIC_TONE,
                                               msg=f"{name} at {at:.0f} s")
                    steepest, own = track.jumps()
                    self.assertLess(steepest, CLICK_FACTOR * own, msg=name)
                self.assertAlmostEqual(system.seconds, mic.seconds, delta=TOLERANCE_SECONDS)


if __name__ == "__main__":
    unittest.main()
