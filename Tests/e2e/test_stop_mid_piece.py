"""A stop that comes part-way through a piece of audio: both files still reach
the stop, and the audio just before it is the sources' own, not filler."""
import os
import signal
import tempfile
import time
import unittest

from binary_run import BinaryRun, ServerTestCase, wait_for
from sound_server import DESK_MIC_TONE, SPEAKERS_TONE
from test_system_audio import HEARD, Decoded

# How far short of the stop a file may end (the stop's patience with a
# source whose last moments have not reached us).
AT_THE_STOP = 0.1
# An AAC file ends on a whole packet of 1024 frames.
PACKET = 1024 / 44100
# Audio the stop may still have to fill in, when the source's last moments
# had not reached us when it gave up waiting for them.
LATE_AUDIO = 0.1


def next_piece(path, poll=0.002):
    """Waits until the file at `path` grows, as it does when a piece of
    audio has reached it; returns that moment."""
    size = os.path.getsize(path)
    wait_for(lambda: os.path.getsize(path) != size, f"a piece to reach {path}", poll)
    return time.monotonic()


class StopMidPieceTest(ServerTestCase):

    def test_the_last_partial_piece_is_kept_on_both_tracks(self):
        # Stops at several points into the microphone's quarter-second pieces,
        # counted from the moment one reached its file.
        for into_piece in (0.0, 0.07, 0.13, 0.21):
            with self.subTest(into_piece=into_piece):
                directory = tempfile.TemporaryDirectory(prefix="stop-mid-piece-")
                self.addCleanup(directory.cleanup)
                rec = os.path.join(directory.name, "rec")
                run = BinaryRun(self.server.env, directory.name,
                                ["--output-dir", rec, "--base-name", "cut", "--system-audio", "--mic"])
                self.addCleanup(run.kill)
                started = run.wait_for_start()
                # A null sink renders in blocks of up to 2 s until a client asks for
                # less, so a new recording may start with that much silence.
                time.sleep(4.0)
                time.sleep(max(0.0, next_piece(os.path.join(rec, "cut-mic.wav")) + into_piece - time.monotonic()))
                stopping = time.monotonic()
                run.process.send_signal(signal.SIGINT)
                self.assertEqual(run.wait(), 0, run.errors())
                # The files start with the streams, before the start line is
                # printed, and end at the stop: no shorter than the time from
                # that line to the signal, no longer than the process lived.
                recorded = stopping - started
                lived = run.ended - run.spawned
                for name, tone in (("cut-system.m4a", SPEAKERS_TONE), ("cut-mic.wav", DESK_MIC_TONE)):
                    audio = Decoded(os.path.join(rec, name))
                    self.assertGreater(audio.seconds(), recorded - AT_THE_STOP, msg=name)
                    self.assertLess(audio.seconds(), lived + PACKET, msg=name)
                    end = audio.seconds()
                    self.assertGreater(audio.level(tone, end - 0.25, end - LATE_AUDIO), HEARD,
                                       f"{name}: the piece in hand at the stop is missing")


if __name__ == "__main__":
    unittest.main()
