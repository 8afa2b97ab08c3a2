#!/usr/bin/env python3
"""AAC-LC encoders at 128 kb/s, 44100 Hz mono, on speech, music-like chords,
noise and a tone: CPU seconds per minute of audio and quality after decoding.

    python3 bench/encoders/compare_aac_encoders.py [--seconds 30]

Candidates: FFmpeg's native encoder with its default coder (twoloop) and its
fast coder, and the fixed-point encoder of libvo-aacenc (through
vo_aacenc_adts.c, built here with cc). Quality is measured on the decoded
output aligned for the encoder's delay (found from a click): the signal-to-
noise ratio over the whole file and the segmental SNR (mean over 1024-sample
segments, each clamped to -10..35 dB). Informative only.
"""
import argparse
import array
import math
import os
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 44100

SPEECH_TEXT = (
    "The meeting starts at nine. First we look at last week's numbers, then at the plan for the next release. "
    "Anna, could you share your screen? I think the second chart shows the problem quite clearly: the queue "
    "grows in the afternoon and never drains before the night jobs start. We could split the work in two, or "
    "ask for another machine. Let us decide by Friday, and write down who does what. ")


def sox_synth(path, seconds, *effects):
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", path, "synth", str(seconds), *effects],
                   check=True)


def make_inputs(directory, seconds):
    inputs = {}
    speech = os.path.join(directory, "speech.wav")
    raw_speech = os.path.join(directory, "speech-22k.wav")
    text = SPEECH_TEXT * max(1, int(seconds // 20) + 1)
    subprocess.run(["espeak-ng", "-s", "160", "-w", raw_speech, text], check=True)
    subprocess.run(["sox", raw_speech, "-r", str(RATE), "-c", "1", "-b", "16", speech, "trim", "0", str(seconds),
                    "norm", "-3"], check=True)
    inputs["speech"] = speech
    music = os.path.join(directory, "music.wav")
    sox_synth(music, seconds, "pluck", "C3", "pluck", "E3", "pluck", "G3", "sine", "C4", "square", "G2",
              "remix", "-", "tremolo", "2", "60", "norm", "-3")
    inputs["music"] = music
    noise = os.path.join(directory, "noise.wav")
    sox_synth(noise, seconds, "pinknoise", "vol", "0.3")
    inputs["noise"] = noise
    tone = os.path.join(directory, "tone.wav")
    sox_synth(tone, seconds, "sine", "1000", "vol", "0.5")
    inputs["tone"] = tone
    click = os.path.join(directory, "click.wav")
    samples = array.array("h", [0] * RATE)
    samples[RATE // 2] = 30000
    write_raw(click + ".raw", samples)
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", click + ".raw",
                    click], check=True)
    return inputs, click


def write_raw(path, samples):
    with open(path, "wb") as f:
        samples.tofile(f)


def read_pcm(path):
    data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", str(RATE), "-"],
                          capture_output=True, check=True).stdout
    samples = array.array("h")
    samples.frombytes(data)
    return samples


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def ffmpeg_encoder(coder):
    def encode(source, target):
        command = ["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", source, "-c:a", "aac", "-b:a", "128k"]
        if coder:
            command += ["-aac_coder", coder]
        subprocess.run(command + ["-f", "adts", target], check=True)
    return encode


def vo_encoder(binary):
    def encode(source, target):
        # The WAV is decoded by sox into the pipe: its cost is measured apart and taken off.
        with open(target, "wb") as out:
            subprocess.run(f"sox '{source}' -t raw - | '{binary}'", shell=True, stdout=out, check=True)
    return encode


def baseline_cost(source, target):
    subprocess.run(f"sox '{source}' -t raw - > '{target}'", shell=True, check=True)


def ffmpeg_baseline(source, target):
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", source, "-f", "s16le", target], check=True)


def timed(function, *args):
    before = child_cpu()
    function(*args)
    return child_cpu() - before


def delay_of(encode, click, directory):
    target = os.path.join(directory, "click.aac")
    encode(click, target)
    decoded = read_pcm(target)
    peak = max(range(len(decoded)), key=lambda i: abs(decoded[i]))
    return peak - RATE // 2


def quality(reference, decoded, delay):
    length = min(len(reference), len(decoded) - delay)
    signal = noise = 0.0
    segments = []
    for start in range(0, length - 1023, 1024):
        s = n = 0.0
        for i in range(start, start + 1024):
            x = reference[i]
            d = x - decoded[i + delay]
            s += x * x
            n += d * d
        signal += s
        noise += n
        if s > 0:
            segments.append(max(-10.0, min(35.0, 10 * math.log10(s / max(n, 1e-9)))))
    return 10 * math.log10(signal / max(noise, 1e-9)), sum(segments) / max(1, len(segments))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="tolvar-aac-")
    vo_binary = os.path.join(directory, "vo_aacenc_adts")
    subprocess.run(["cc", "-O2", "-o", vo_binary, os.path.join(HERE, "vo_aacenc_adts.c"), "-lvo-aacenc"], check=True)
    inputs, click = make_inputs(directory, args.seconds)
    encoders = {
        "ffmpeg aac twoloop": (ffmpeg_encoder(None), ffmpeg_baseline),
        "ffmpeg aac fast": (ffmpeg_encoder("fast"), ffmpeg_baseline),
        "vo-aacenc": (vo_encoder(vo_binary), baseline_cost),
    }
    print(f"{'encoder':20} {'delay':>5} {'material':8} {'CPU s/min':>9} {'kb/s':>6} {'SNR dB':>7} {'segSNR dB':>9}")
    for name, (encode, baseline) in encoders.items():
        delay = delay_of(encode, click, directory)
        for material, source in inputs.items():
            target = os.path.join(directory, f"{material}.aac")
            cost = timed(encode, source, target) - timed(baseline, source, os.path.join(directory, "base.raw"))
            kbps = os.path.getsize(target) * 8 / args.seconds / 1000
            snr, segmental = quality(read_pcm(source), read_pcm(target), delay)
            print(f"{name:20} {delay:5d} {material:8} {cost * 60 / args.seconds:9.2f} {kbps:6.1f} {snr:7.1f}"
                  f" {segmental:9.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
