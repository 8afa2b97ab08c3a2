#!/usr/bin/env python3
"""Both tracks recorded live on a private PulseAudio server, by this tool and by
one ffmpeg process doing the same job, interleaved and repeated.

    python3 bench/live_recording.py [--seconds 30] [--repeats 2] [--binary PATH]
                                    [--baseline PATH] [--shape bench] [--long MINUTES]

For each run it prints the process's own CPU seconds per minute recorded, the
sound server's extra CPU seconds per minute (over its idle rate, measured
first), peak RSS, start latency (launch to "recording"; for ffmpeg, launch to
its first output bytes), stop latency (SIGINT to exit) and the decoded length
of each file against the recording time. `--baseline` adds another build of
the tool (for example one from an earlier commit) to the same rounds.
`--long M` ends with one long run of each contender, M minutes, printing its
resident memory (RSS) after 1 minute and after M minutes.
Informative only; nothing here passes or fails.
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Tests", "harness"))
from pulse_test_server import PulseTestServer  # noqa: E402

STARTED = "Press Ctrl+C to stop..."
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU of a running process, from /proc."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mb(pid):
    """Resident memory of a running process now, from /proc."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def decoded_seconds(path):
    try:
        out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "8000", "-"],
                             capture_output=True, timeout=120, check=True).stdout
        return len(out) / 2 / 8000
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return float("nan")


class Contender:
    def __init__(self, label, command, ready):
        self.label, self.command, self.ready = label, command, ready


def ours(label, binary):
    def command(directory):
        return [binary, "--output-dir", directory, "--base-name", "bench", "--system-audio", "--mic"]

    def ready(process, directory, err):
        return STARTED in open(os.path.join(directory, "stdout"), encoding="utf-8", errors="replace").read()
    return Contender(label, command, ready)


def ffmpeg():
    def command(directory):
        return ["ffmpeg", "-nostdin", "-y", "-v", "error",
                "-f", "pulse", "-i", "speakers.monitor", "-f", "pulse", "-i", "desk_mic",
                "-map", "0", "-ac", "1", "-ar", "44100", "-c:a", "aac", "-b:a", "128k",
                os.path.join(directory, "bench-system.m4a"),
                "-map", "1", "-c:a", "pcm_f32le", os.path.join(directory, "bench-mic.wav")]

    def ready(process, directory, err):
        path = os.path.join(directory, "bench-mic.wav")
        return os.path.exists(path) and os.path.getsize(path) > 4096
    return Contender("ffmpeg", command, ready)


def measure(contender, server, idle_rate, seconds, rss_at=()):
    directory = tempfile.mkdtemp(prefix="tolvar-bench-")
    out = open(os.path.join(directory, "stdout"), "wb")
    err = open(os.path.join(directory, "stderr"), "wb")
    server_before = cpu_seconds(server.process.pid)
    launched = time.monotonic()
    process = subprocess.Popen(contender.command(directory), env=server.env, stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL)
    while not contender.ready(process, directory, err):
        if process.poll() is not None:
            raise RuntimeError(f"{contender.label} ended early: " +
                               open(os.path.join(directory, "stderr"), encoding="utf-8", errors="replace").read())
        time.sleep(0.005)
    recording = time.monotonic()
    rss = {}
    for at in sorted(rss_at):
        time.sleep(max(0.0, recording + at - time.monotonic()))
        rss[at] = rss_mb(process.pid)
    time.sleep(max(0.0, recording + seconds - time.monotonic()))
    stopping = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(process.pid, 0)
    ended = time.monotonic()
    process.returncode = status
    server_cpu = cpu_seconds(server.process.pid) - server_before
    wall = ended - launched
    recorded = stopping - recording
    per_minute = 60.0 / recorded
    files = [os.path.join(directory, name) for name in ("bench-system.m4a", "bench-mic.wav")]
    return {
        "label": contender.label,
        "own": (usage.ru_utime + usage.ru_stime) * per_minute,
        "server": max(0.0, server_cpu - idle_rate * wall) * per_minute,
        "rss": usage.ru_maxrss / 1024,
        "start": recording - launched,
        "stop": ended - stopping,
        "system": decoded_seconds(files[0]) - recorded,
        "mic": decoded_seconds(files[1]) - recorded,
        "rss_at": rss,
    }


def long_run(contenders, server, idle_rate, minutes):
    seconds = minutes * 60
    marks = (60.0, seconds - 1.0)
    print(f"long run, {minutes:g} min:")
    print(f"{'':12} {'own s/min':>9} {'server +s/min':>13} {'RSS 1 min MB':>12} {f'RSS {minutes:g} min MB':>14}"
          f" {'growth MB':>9} {'peak RSS MB':>11} {'system len':>10} {'mic len':>8}")
    for contender in contenders:
        r = measure(contender, server, idle_rate, seconds, marks)
        first, last = r["rss_at"][marks[0]], r["rss_at"][marks[1]]
        print(f"{r['label']:12} {r['own']:9.2f} {r['server']:13.2f} {first:12.1f} {last:14.1f} {last - first:+9.2f}"
              f" {r['rss']:11.1f} {r['system']:+10.2f} {r['mic']:+8.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "tolvar-audio-capture"))
    parser.add_argument("--baseline", help="another build of the tool to compare in the same rounds")
    parser.add_argument("--shape", default="bench", help="the test server's shape (see Tests/harness)")
    parser.add_argument("--long", type=float, metavar="MINUTES",
                        help="end with one run of each of MINUTES, with RSS after 1 and after MINUTES minutes")
    args = parser.parse_args()

    contenders = [ours("this tool", os.path.abspath(args.binary))]
    if args.baseline:
        contenders.append(ours("baseline", os.path.abspath(args.baseline)))
    contenders.append(ffmpeg())

    with PulseTestServer(args.shape) as server:
        time.sleep(2.0)
        before = cpu_seconds(server.process.pid)
        time.sleep(10.0)
        idle_rate = (cpu_seconds(server.process.pid) - before) / 10.0
        print(f"sound server idle: {idle_rate * 60:.2f} CPU s/min; {args.repeats} rounds of {args.seconds:.0f} s")
        print(f"{'':12} {'own s/min':>9} {'server +s/min':>13} {'peak RSS MB':>11} {'start s':>8} {'stop s':>7}"
              f" {'system len':>10} {'mic len':>8}")
        results = []
        for round_ in range(args.repeats):
            for contender in contenders:
                r = measure(contender, server, idle_rate, args.seconds)
                results.append(r)
                print(f"{r['label']:12} {r['own']:9.2f} {r['server']:13.2f} {r['rss']:11.1f} {r['start']:8.3f}"
                      f" {r['stop']:7.3f} {r['system']:+10.2f} {r['mic']:+8.2f}", flush=True)
        print("(len: decoded length minus recording time, in seconds)")
        if args.long:
            long_run(contenders, server, idle_rate, args.long)
    return 0


if __name__ == "__main__":
    sys.exit(main())
