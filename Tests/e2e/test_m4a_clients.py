"""The system file in the clients people open it with, each with its own
MPEG-4 parser: a cleanly stopped, a very short and a killed recording of the
built binary against a private sound server. Every client opens every file
and decodes it to within 2% of the samples ffmpeg decodes, or one packet
where 2% is less (faad reads no fragmented file from any writer, so it is not
given the killed one); the box tree takes the large header only where a size
needs it, holds one movie box after a clean stop, and lists the iso5 brand
(or a later one) wherever a fragment's header counts its data from its own
movie fragment box."""
import os
import re
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import wave

from binary_run import PATIENCE, BinaryRun, ServerTestCase
from media_files import boxes

# How far a client's decoded length may stray from ffmpeg's: 2%, or one AAC
# packet, which GStreamer's decoder holds back at the end of every M4A (ffmpeg's
# own 0.5 s files included: 21505 samples where ffmpeg and faad decode 22528).
AGREEMENT = 0.02
PACKET = 1024
# A track fragment header's data base: its own position in the file, or its
# movie fragment box (which ISO/IEC 14496-12 allows only under iso5 or later).
EXPLICIT_BASE = 0x000001
BASE_IS_MOOF = 0x020000
ISO5_OR_LATER = {b"iso5", b"iso6", b"iso7", b"iso8", b"iso9"}
def run(command, directory):
    """Runs a client; its output, or AssertionError with what it said when it fails or complains."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE, cwd=directory, check=False)
    if result.returncode != 0 or re.search(r"error|invalid|too many", result.stderr, re.IGNORECASE):
        raise AssertionError(f"{command[0]} ended with {result.returncode}: {result.stderr or result.stdout}")
    return result.stdout


def ffmpeg_samples(path, directory):
    raw = os.path.join(directory, "ffmpeg.raw")
    run(["ffmpeg", "-v", "error", "-y", "-i", path, "-ac", "1", "-f", "s16le", raw], directory)
    return os.path.getsize(raw) // 2


def faad_samples(path, directory):
    decoded = os.path.join(directory, "faad.wav")
    run(["faad", "-q", "-b", "1", "-o", decoded, path], directory)
    with wave.open(decoded) as f:
        return f.getnframes()


def gstreamer_samples(path, directory):
    discovered = run(["gst-discoverer-1.0", path], directory)
    if not re.search(r"audio #\d+: MPEG-4 AAC", discovered):
        raise AssertionError(f"gst-discoverer-1.0 finds no AAC audio: {discovered}")
    raw = os.path.join(directory, "gstreamer.raw")
    run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "decodebin", "!", "audioconvert", "!",
         "audio/x-raw,format=S16LE,channels=1", "!", "filesink", f"location={raw}"], directory)
    return os.path.getsize(raw) // 2


def mediainfo_samples(path, directory):
    count = run(["mediainfo", "--Inform=Audio;%SamplingCount%", path], directory).strip()
    if not count.isdigit():
        raise AssertionError(f"mediainfo finds no audio samples: {count!r}")
    return int(count)


def atomicparsley_boxes(path, directory):
    """AtomicParsley decodes nothing: it must read the whole box tree."""
    tree = run(["AtomicParsley", path, "-T"], directory)
    if "Atom moov" not in tree:
        raise AssertionError(f"AtomicParsley finds no movie box: {tree}")
    return None


CLIENTS = {"faad": faad_samples, "gstreamer": gstreamer_samples, "mediainfo": mediainfo_samples,
           "AtomicParsley": atomicparsley_boxes}


class M4aClientsTest(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = {}
        cls.workspace = tempfile.TemporaryDirectory(prefix="tolvar-clients-")
        for name, seconds, stop in (("clean", 3.0, signal.SIGINT), ("short", 0.5, signal.SIGINT),
                                    ("killed", 3.5, signal.SIGKILL)):
            cls.files[name] = cls.record(name, seconds, stop)

    @classmethod
    def tearDownClass(cls):
        cls.workspace.cleanup()
        super().tearDownClass()

    @classmethod
    def record(cls, name, seconds, stop):
        directory = os.path.join(cls.workspace.name, name)
        os.mkdir(directory)
        recording = BinaryRun(cls.server.env, directory,
                              ["--output-dir", directory, "--base-name", name, "--system-audio"])
        try:
            recording.wait_for_start()
            time.sleep(seconds)
            recording.process.send_signal(stop)
            status = recording.wait()
        finally:
            recording.kill()
        if status != (0 if stop == signal.SIGINT else -signal.SIGKILL):
            raise AssertionError(f"the {name} recording ended with {status}: {recording.errors()}")
        return os.path.join(directory, f"{name}-system.m4a")

    def test_every_client_opens_every_file_and_decodes_it_to_within_2_percent_of_ffmpeg(self):
        for name, path in self.files.items():
            directory = os.path.dirname(path)
            reference = ffmpeg_samples(path, directory)
            self.assertGreater(reference, 0, name)
            for client, samples in CLIENTS.items():
                if client == "faad" and name == "killed":
                    continue
                with self.subTest(file=name, client=client):
                    decoded = samples(path, directory)
                    if decoded is not None:
                        self.assertLessEqual(abs(decoded - reference), max(AGREEMENT * reference, PACKET),
                                             f"{client} decodes {decoded} samples, ffmpeg {reference}")

    def test_headers_are_large_only_where_a_size_needs_it(self):
        for name, path in self.files.items():
            with self.subTest(file=name):
                needless = [box for box, header, size, _ in boxes(path) if header == 16 and size < 2 ** 32]
                self.assertEqual(needless, [])

    def test_a_stopped_file_has_one_movie_box_and_no_fragments(self):
        for name in ("clean", "short"):
            with self.subTest(file=name):
                names = [box for box, *_ in boxes(self.files[name])]
                self.assertEqual(names[0], "ftyp")
                self.assertEqual(names.count("moov"), 1)
                self.assertEqual([box for box in names if "moof" in box or "mvex" in box], [])

    def test_a_killed_file_is_fragmented_and_lists_the_brand_its_fragment_headers_need(self):
        found = boxes(self.files["killed"])
        names = [box for box, *_ in found]
        self.assertIn("moov/mvex/trex", names)
        self.assertIn("moof", names)
        file_type = next(body for box, _, _, body in found if box == "ftyp")
        brands = {file_type[at:at + 4] for at in range(0, len(file_type), 4) if at != 4}
        headers = [struct.unpack(">I", body[:4])[0] for box, _, _, body in found if box == "moof/traf/tfhd"]
        self.assertTrue(headers)
        for flags in headers:
            if flags & BASE_IS_MOOF:
                self.assertTrue(brands & ISO5_OR_LATER, f"default-base-is-moof without iso5: {sorted(brands)}")
            else:
                self.assertTrue(flags & EXPLICIT_BASE, f"a fragment header without its data's base: {flags:#x}")

if __name__ == "__main__":
    unittest.main()
