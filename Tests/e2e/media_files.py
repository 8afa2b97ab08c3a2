"""What the end-to-end tests read out of the files they record: the audio as
ffmpeg decodes it, what it reports while decoding, and an M4A's box tree."""
import struct
import subprocess
import sys
from array import array

from binary_run import PATIENCE


def decoded(path):
    """The file's first channel as floats and its rate, as ffmpeg decodes it."""
    rate = int(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=sample_rate", "-of", "csv=p=0", path],
                              capture_output=True, text=True, timeout=PATIENCE, check=True).stdout.strip())
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-af", "pan=mono|c0=c0", "-f", "f32le",
                          "-acodec", "pcm_f32le", "-"], capture_output=True, timeout=PATIENCE, check=True).stdout
    samples = array("f", raw)
    if sys.byteorder == "big":
        samples.byteswap()
    return samples, rate


def decoding_errors(path):
    """What ffmpeg reports while decoding the whole file; empty when every packet decodes."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                            text=True, timeout=PATIENCE, check=False)
    return result.stderr + ("" if result.returncode == 0 else f"(ffmpeg ended with {result.returncode})")


CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"mvex", b"moof", b"traf"}


def boxes(path):
    """Every box as (path, header size, body), nested ones as 'moov/trak/...'."""
    with open(path, "rb") as f:
        data = f.read()
    found = []

    def walk(start, end, parent):
        at = start
        while at + 8 <= end:
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            header = 8
            if size == 1:
                size, header = struct.unpack(">Q", data[at + 8:at + 16])[0], 16
            if size < header or at + size > end:
                raise AssertionError(f"a box runs past its end at {at} in {path}")
            name = parent + kind.decode("latin-1")
            found.append((name, header, size, data[at + header:at + size]))
            if kind in CONTAINERS:
                walk(at + header, at + size, name + "/")
            at += size

    walk(0, len(data), "")
    return found
