#!/usr/bin/env python3
"""Both tracks recorded live on a private sound server, by this tool and by
one ffmpeg process doing the same job, interleaved and repeated.

    python3 bench/live_recording.py [--seconds 30] [--repeats 2] [--binary PATH]
                                    [--baseline PATH] [--server pulseaudio|pipewire]
                                    [--shape bench] [--long MINUTES]

For each run it prints the process's own CPU seconds per minute recorded, the
sound server's extra CPU seconds per minute (over its idle rate, measured
first), wake-ups per second, peak RSS, start latency (launch to "recording";
for ffmpeg, launch to its first output bytes), stop latency (SIGINT to exit)
and the decoded length of each file against the recording time; then the
median of each contender's runs. `--baseline` adds another build of the tool
(for example one from an earlier commit) to the same rounds. `--server
pipewire` records through PipeWire's pulse server instead of PulseAudio; the
server's CPU is then that of pipewire, pipewire-pulse and wireplumber (not
the session bus, not the tone players, whose load is the same with or without
a recording). `--long M` ends with one long run of each contender, M minutes,
printing its resident memory (RSS) after 1 minute and after M minutes.

Wake-ups per second are the context switches, voluntary and involuntary, of
all the process's threads from launch to the stop signal, over those seconds.
Only the running threads' counts can be read while the process runs, one
/proc/PID/task/TID/status each; /proc/PID/status is the main thread's alone,
and the counts of ended threads reach only the resource usage that wait4
returns once the process has ended, stop included (flushing files, joining
threads). So the threads are looked at every LOOK_INTERVAL seconds through
the take and once more just before the stop signal, each keeping its last
count. A thread that ended before the stop has lost what it did after its last
look, and the figure is marked "≥" as a lower bound; a thread that began and
ended between two looks is missed unmarked.
Informative only; nothing here passes or fails.
"""
import argparse
import math
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Tests", "harness"))
from pipewire_test_server import PipeWireTestServer  # noqa: E402
from pulse_test_server import PulseTestServer  # noqa: E402
from thread_switches import ThreadSwitches  # noqa: E402

STARTED = "Press Ctrl+C to stop..."
TICKS = os.sysconf("SC_CLK_TCK")
# Often enough that a thread ending mid-take loses little of its count,
# seldom enough that looking costs the busy machine nothing to speak of.
LOOK_INTERVAL = 0.2
PIPEWIRE_PROGRAMS = ("pipewire", "pipewire-pulse", "wireplumber")


def pulseaudio_pids(server):
    return [server.process.pid]


def pipewire_pids(server):
    return [process.pid for process in server.daemons if process.args[0] in PIPEWIRE_PROGRAMS]


# Each kind of server: its harness class and the processes whose CPU is the server's.
SERVERS = {
    "pulseaudio": (PulseTestServer, pulseaudio_pids),
    "pipewire": (PipeWireTestServer, pipewire_pids),
}


def cpu_seconds(pids):
    """User and system CPU of running processes together, from /proc."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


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

    def ready(directory):
        return STARTED in open(os.path.join(directory, "stdout"), encoding="utf-8", errors="replace").read()
    return Contender(label, command, ready)


def ffmpeg():
    def command(directory):
        return ["ffmpeg", "-nostdin", "-y", "-v", "error",
                "-f", "pulse", "-i", "speakers.monitor", "-f", "pulse", "-i", "desk_mic",
                "-map", "0", "-ac", "1", "-ar", "44100", "-c:a", "aac", "-b:a", "128k",
                os.path.join(directory, "bench-system.m4a"),
                "-map", "1", "-c:a", "pcm_f32le", os.path.join(directory, "bench-mic.wav")]

    def ready(directory):
        path = os.path.join(directory, "bench-mic.wav")
        return os.path.exists(path) and os.path.getsize(path) > 4096
    return Contender("ffmpeg", command, ready)


class Server:
    """A started test server and the processes whose CPU counts as its own."""

    def __init__(self, harness_server, pids):
        self.harness = harness_server
        self.pids = pids

    def cpu_seconds(self):
        return cpu_seconds(self.pids)


def check_running(process, contender, directory):
    if process.poll() is not None:
        raise RuntimeError(f"{contender.label} ended early: " +
                           open(os.path.join(directory, "stderr"), encoding="utf-8", errors="replace").read())


def hold(until, switches):
    """Waits until the monotonic time `until`, looking at the threads meanwhile."""
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, LOOK_INTERVAL))
        switches.look()


def measure(contender, server, idle_rate, seconds, rss_at=()):
    directory = tempfile.mkdtemp(prefix="tolvar-bench-")
    out = open(os.path.join(directory, "stdout"), "wb")
    err = open(os.path.join(directory, "stderr"), "wb")
    server_before = server.cpu_seconds()
    launched = time.monotonic()
    process = subprocess.Popen(contender.command(directory), env=server.harness.env, stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL)
    switches = ThreadSwitches(process.pid)
    while not contender.ready(directory):
        check_running(process, contender, directory)
        switches.look()
        time.sleep(0.005)
    recording = time.monotonic()
    rss = {}
    for at in sorted(rss_at):
        hold(recording + at, switches)
        rss[at] = rss_mb(process.pid)
    hold(recording + seconds, switches)
    check_running(process, contender, directory)
    switches.look()
    stopping = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(process.pid, 0)
    ended = time.monotonic()
    process.returncode = status
    server_cpu = server.cpu_seconds() - server_before
    wall = ended - launched
    recorded = stopping - recording
    per_minute = 60.0 / recorded
    files = [os.path.join(directory, name) for name in ("bench-system.m4a", "bench-mic.wav")]
    return {
        "label": contender.label,
        "own": (usage.ru_utime + usage.ru_stime) * per_minute,
        "server": max(0.0, server_cpu - idle_rate * wall) * per_minute,
        "wake": switches.total / (stopping - launched),
        "threads_ended": switches.ended,
        "rss": usage.ru_maxrss / 1024,
        "start": recording - launched,
        "stop": ended - stopping,
        "system": decoded_seconds(files[0]) - recorded,
        "mic": decoded_seconds(files[1]) - recorded,
        "rss_at": rss,
    }


def number(key, spec):
    return lambda r: format(r[key], spec)


def wake_cell(r):
    return ("≥" if r["threads_ended"] else "") + format(r["wake"], ".1f")


# The columns of the tables: heading and cell.
OWN = ("own s/min", number("own", ".2f"))
SERVER = ("server +s/min", number("server", ".2f"))
WAKE = ("wake/s", wake_cell)
PEAK_RSS = ("peak RSS MB", number("rss", ".1f"))
START = ("start s", number("start", ".3f"))
STOP = ("stop s", number("stop", ".3f"))
SYSTEM_LENGTH = ("system len", number("system", "+.2f"))
MIC_LENGTH = ("mic len", number("mic", "+.2f"))
RUN_COLUMNS = [OWN, SERVER, WAKE, PEAK_RSS, START, STOP, SYSTEM_LENGTH, MIC_LENGTH]
LABEL_WIDTH = 18


def print_heading(columns):
    print(f"{'':{LABEL_WIDTH}} " + " ".join(f"{heading:>8}" for heading, _ in columns))


def print_row(label, r, columns):
    cells = " ".join(f"{cell(r):>{max(8, len(heading))}}" for heading, cell in columns)
    print(f"{label:{LABEL_WIDTH}} {cells}", flush=True)


def median(values):
    """The median of the values that are numbers (a file that failed to decode is not)."""
    numbers = [value for value in values if not math.isnan(value)]
    return statistics.median(numbers) if numbers else float("nan")


def medians(runs):
    """One result of the medians of `runs`, a lower bound where any of them is."""
    keys = [key for key, value in runs[0].items() if isinstance(value, float)]
    result = {key: median([r[key] for r in runs]) for key in keys}
    result["threads_ended"] = max(r["threads_ended"] for r in runs)
    return result


def rounds(contenders, server, idle_rate, seconds, repeats):
    print_heading(RUN_COLUMNS)
    runs = {contender.label: [] for contender in contenders}
    for round_ in range(1, repeats + 1):
        for contender in contenders:
            r = measure(contender, server, idle_rate, seconds)
            runs[contender.label].append(r)
            print_row(f"{contender.label} #{round_}", r, RUN_COLUMNS)
    for label, results in runs.items():
        print_row(f"{label} median", medians(results), RUN_COLUMNS)


def long_run(contenders, server, idle_rate, minutes):
    seconds = minutes * 60
    marks = (60.0, seconds - 1.0)
    columns = [OWN, SERVER, WAKE, ("RSS 1 min MB", number("first", ".1f")),
               (f"RSS {minutes:g} min MB", number("last", ".1f")), ("growth MB", number("growth", "+.2f")),
               PEAK_RSS, SYSTEM_LENGTH, MIC_LENGTH]
    print(f"long run, {minutes:g} min:")
    print_heading(columns)
    for contender in contenders:
        r = measure(contender, server, idle_rate, seconds, marks)
        r["first"], r["last"] = r["rss_at"][marks[0]], r["rss_at"][marks[1]]
        r["growth"] = r["last"] - r["first"]
        print_row(contender.label, r, columns)


def idle_cpu_rate(server):
    """The server's CPU seconds per second with its tones playing and no recording."""
    time.sleep(2.0)
    before = server.cpu_seconds()
    time.sleep(10.0)
    return (server.cpu_seconds() - before) / 10.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "tolvar-audio-capture"))
    parser.add_argument("--baseline", help="another build of the tool to compare in the same rounds")
    parser.add_argument("--server", choices=sorted(SERVERS), default="pulseaudio",
                        help="the private sound server to record from")
    parser.add_argument("--shape", default="bench", help="the test server's shape (see Tests/harness)")
    parser.add_argument("--long", type=float, metavar="MINUTES",
                        help="end with one run of each of MINUTES, with RSS after 1 and after MINUTES minutes")
    args = parser.parse_args()

    contenders = [ours("this tool", os.path.abspath(args.binary))]
    if args.baseline:
        contenders.append(ours("baseline", os.path.abspath(args.baseline)))
    contenders.append(ffmpeg())

    server_class, server_pids = SERVERS[args.server]
    with server_class(args.shape) as harness_server:
        server = Server(harness_server, server_pids(harness_server))
        idle_rate = idle_cpu_rate(server)
        print(f"{args.server} idle: {idle_rate * 60:.2f} CPU s/min; {args.repeats} rounds of {args.seconds:g} s")
        rounds(contenders, server, idle_rate, args.seconds, args.repeats)
        if args.long:
            long_run(contenders, server, idle_rate, args.long)
        print("(len: decoded length minus recording time, in seconds; wake/s: context switches of all threads"
              " per second from launch to the stop signal, ≥ where a thread ended before the stop)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
