"""Recordings of the built binary that outlive what a desktop does to them:
a headset unplugged and plugged in again, a sound server restarted, a sound
server gone for good, and one that accepts the connection but never answers.
Real files decoded and measured; each test starts its own private server."""
import os
import signal
import tempfile
import time
import unittest

from sound_server import DESK_MIC_TONE, HEADSET_MIC_SOURCE, HEADSET_MIC_TONE, SPEAKERS_TONE, SilentServer, TestServer
from binary_run import PATIENCE, BinaryRun, wait_for
from test_system_audio import HEARD, RATE, UNHEARD, Decoded, probe

# Audio that may not have been captured yet around a change: a switch takes a
# round trip to the server and a piece to arrive; a test server's outputs
# render ahead in blocks.
SETTLE = 1.0
# The WAV and the M4A span the same recording.
SAME_LENGTH = 0.5
# How long the tool waits for a lost server, and for one that does not answer.
RECOVERY_WINDOW = 10
CONNECT_BOUND = 5


def duration(path):
    return float(probe(path)["duration"])


class SoundServerRecoveryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="recovery-e2e-")
        self.addCleanup(self.dir.cleanup)
        self.rec = os.path.join(self.dir.name, "rec")
        self.system = os.path.join(self.rec, "meeting-system.m4a")
        self.mic = os.path.join(self.rec, "meeting-mic.wav")

    def serve(self, shape):
        server = TestServer(shape).start()
        self.addCleanup(server.stop)
        return server

    def start(self, env, *args):
        run = BinaryRun(env, self.dir.name, ["--output-dir", self.rec, "--base-name", "meeting",
                                             "--system-audio", "--mic", *args])
        self.addCleanup(run.kill)
        return run

    def module_with(self, server, argument):
        for line in server.pactl("list", "short", "modules").splitlines():
            if argument in line:
                return line.split("\t")[0]
        self.fail("no module with " + argument)

    def assert_same_length(self):
        self.assertAlmostEqual(duration(self.mic), duration(self.system), delta=SAME_LENGTH,
                               msg="the microphone's file and the system audio's span the same recording")

    def unplug_and_replug_the_headset(self, shape):
        server = self.serve(shape)
        run = self.start(server.env, "--mic-device-id", "headset_mic")
        started = run.wait_for_start()
        time.sleep(2.0)
        server.pactl("unload-module", self.module_with(server, "source_name=headset_mic"))
        lost = time.monotonic() - started
        time.sleep(3.0)
        server.pactl("load-module", *HEADSET_MIC_SOURCE.split(" ", 1))
        back = time.monotonic() - started
        time.sleep(3.0)
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(), 0, run.errors())
        return run, lost, back

    def assert_headset_then_stand_in_then_headset(self, lost, back, stand_in_heard):
        audio = Decoded(self.mic)
        self.assertGreater(audio.level(HEADSET_MIC_TONE, 0.5, lost - 0.3), HEARD)
        # The files' clock starts a little before the test sees the run start.
        away = (lost + SETTLE, back - SETTLE / 2)
        self.assertLess(audio.level(HEADSET_MIC_TONE, *away), UNHEARD, "the headset's tone while it was away")
        stand_in_heard(audio, away)
        self.assertGreater(audio.level(HEADSET_MIC_TONE, back + SETTLE, audio.seconds() - 0.3), HEARD,
                           "the headset again once it is back")
        for at in audio.windows():
            self.assertLess(audio.level(SPEAKERS_TONE, at), UNHEARD, f"the system audio in the microphone at {at:.1f} s")
        self.assert_same_length()

    def test_an_unplugged_headset_gives_way_to_the_default_microphone_until_it_is_back(self):
        run, lost, back = self.unplug_and_replug_the_headset("headset")

        self.assert_headset_then_stand_in_then_headset(
            lost, back, lambda audio, away: self.assertGreater(audio.level(DESK_MIC_TONE, *away), HEARD))
        self.assertIn('The microphone "Headset Microphone" went away; recording from "Desk Microphone" until it '
                      'comes back', run.errors())
        self.assertIn('The microphone "Headset Microphone" is back; recording from it again', run.errors())

    def test_an_unplugged_headset_gives_silence_when_the_default_input_is_a_monitor(self):
        run, lost, back = self.unplug_and_replug_the_headset("headset-monitor-default")

        def silent(audio, away):
            part = audio.samples[int(away[0] * RATE):int(away[1] * RATE)]
            loudest = max((abs(sample) for sample in part), default=0) / 32768
            self.assertLess(loudest, UNHEARD, f"silence while no microphone is left, from {away[0]:.2f} s to "
                                              f"{away[1]:.2f} s")
        self.assert_headset_then_stand_in_then_headset(lost, back, silent)
        self.assertIn('The microphone "Headset Microphone" went away; recording silence until it comes back',
                      run.errors())
        self.assertIn('The microphone "Headset Microphone" is back; recording from it again', run.errors())

    def test_a_server_restarted_within_seconds_is_recorded_again_and_the_run_ends_well(self):
        server = self.serve("normal")
        run = self.start(server.env)
        started = run.wait_for_start()
        time.sleep(3.0)
        server.restart()
        back = time.monotonic() - started
        time.sleep(3.0)
        run.process.send_signal(signal.SIGINT)
        recorded = time.monotonic() - started

        self.assertEqual(run.wait(), 0, run.errors())
        # The files last from the start until the run stops, at most until it ends.
        at_most = run.ended - started
        for path, tone in ((self.system, SPEAKERS_TONE), (self.mic, DESK_MIC_TONE)):
            self.assertGreaterEqual(duration(path), recorded - SAME_LENGTH, path)
            self.assertLessEqual(duration(path), at_most + 0.1, path)
            audio = Decoded(path)
            self.assertGreater(audio.level(tone, 1.0, 2.5), HEARD, path)
            self.assertGreater(audio.level(tone, back + SETTLE, audio.seconds() - 0.3), HEARD, path)
        self.assert_same_length()
        self.assertIn('The sound server came back; recording system audio from "Speakers" again', run.errors())
        self.assertIn('The sound server came back; recording from "Desk Microphone" again', run.errors())

    def test_a_server_gone_for_good_ends_the_run_by_itself_with_both_files_playable(self):
        server = self.serve("normal")
        run = self.start(server.env)
        run.wait_for_start()
        time.sleep(3.0)
        server.kill()

        wait_for(lambda: run.process.poll() is not None, "the run to end by itself")
        self.assertEqual(run.wait(), 1)
        self.assertIn("Error: Lost the connection to the sound server", run.errors())
        self.assertIn(f"it did not come back within {RECOVERY_WINDOW} seconds", run.errors())
        for path in (self.system, self.mic):
            self.assertGreater(duration(path), 2.5, path)
            self.assertGreater(len(Decoded(path).samples), 0, path)

    def test_a_server_that_never_answers_fails_the_start_within_the_bound(self):
        server = SilentServer(self.dir.name).start()
        self.addCleanup(server.stop)
        run = self.start(server.env())

        self.assertEqual(run.wait(), 1)
        self.assertLess(time.monotonic() - run.spawned, CONNECT_BOUND + 3)
        self.assertIn("Error starting capture: Cannot connect to the sound server: Timeout", run.lines())


if __name__ == "__main__":
    unittest.main()
