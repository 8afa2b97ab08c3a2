#!/usr/bin/env python3
"""Both tracks recorded live on a private sound server, by this tool, by one
ffmpeg process doing the same job, and by the server's own recorders (two
pw-record processes on PipeWire, two parecord on PulseAudio: the output's
monitor and the microphone, each into a WAV file, no AAC), interleaved and
repeated.

    python3 bench/live_recording.py [--seconds 30] [--repeats 2] [--binary PATH]
                                    [--baseline PATH] [--server pulseaudio|pipewire]
                                    [--shape bench] [--long MINUTES] [--only-ours]

For each run it prints the processes' own CPU seconds per minute recorded,
the sound server's extra CPU seconds per minute (over its idle rate, measured
for IDLE_SECONDS right before the run, and shown), wake-ups per second, peak RSS, start latency (launch to "recording";
for a peer, launch to its output files' first bytes), stop latency (SIGINT to
exit) and the decoded length of each file against the recording time; then
the median of each contender's runs. A contender of two processes counts both:
CPU and wake-ups added, peak RSS added (each process's own peak: at most their
peak together), and the stop until the second has ended. Each process runs
under GNU time (`/usr/bin/time`, Debian's package "time"), which reports its
peak RSS and CPU. `--baseline` adds another build of the tool (for example one
from an earlier commit) to the same rounds. `--server pipewire` records
through PipeWire's pulse server instead of PulseAudio; the server's CPU is
then that of pipewire, pipewire-pulse and wireplumber (not the session bus,
not the tone players, whose load is the same with or without a recording).
`--long M` ends with one long run of each contender, M minutes, printing its
resident memory (RSS) after 1 minute and after M minutes.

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
# The server's idle rate is measured this long before each run.
IDLE_SECONDS = 10.0
OUR_FILES = ("bench-system.m4a", "bench-mic.wav")
PEER_FILES = ("bench-system.wav", "bench-mic.wav")


def pulseaudio_pids(server):
    return [server.process.pid]


def pipewire_pids(server):
    return [process.pid for process in server.daemons if process.args[0] in PIPEWIRE_PROGRAMS]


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
    """A recorder as a user runs it: `commands(directory)` gives the processes,
    started together and stopped together by SIGINT; `ready(directory)` says
    they record; `files` are what they write, the system track's first."""

    def __init__(self, label, commands, ready, files, env=lambda harness: harness.env):
        self.label, self.commands, self.ready, self.files, self.env = label, commands, ready, files, env


def has_output(directory, names):
    """Every named file has audio beyond its header."""
    paths = [os.path.join(directory, name) for name in names]
    return all(os.path.exists(path) and os.path.getsize(path) > 4096 for path in paths)


def ours(label, binary):
    def commands(directory):
        return [[binary, "--output-dir", directory, "--base-name", "bench", "--system-audio", "--mic"]]

    def ready(directory):
        return STARTED in open(os.path.join(directory, "stdout-0"), encoding="utf-8", errors="replace").read()
    return Contender(label, commands, ready, OUR_FILES)


def ffmpeg():
    def commands(directory):
        return [["ffmpeg", "-nostdin", "-y", "-v", "error",
                 "-f", "pulse", "-i", "speakers.monitor", "-f", "pulse", "-i", "desk_mic",
                 "-map", "0", "-ac", "1", "-ar", "44100", "-c:a", "aac", "-b:a", "128k",
                 os.path.join(directory, OUR_FILES[0]),
                 "-map", "1", "-c:a", "pcm_f32le", os.path.join(directory, OUR_FILES[1])]]
    return Contender("ffmpeg", commands, lambda directory: has_output(directory, OUR_FILES[1:]), OUR_FILES)


def pipewire_client_env(harness):
    """pw-record speaks PipeWire's own protocol, on the private runtime's socket."""
    return dict(harness.env, XDG_RUNTIME_DIR=harness.runtime)


def pw_record_pair():
    """The output's monitor (the sink's node, captured) and the microphone,
    each at the rate and format the tool records it in; otherwise pw-record's
    defaults, as a new user runs it."""
    def commands(directory):
        system, mic = (os.path.join(directory, name) for name in PEER_FILES)
        return [["pw-record", "--target", "speakers", "-P", "stream.capture.sink=true",
                 "--rate", "44100", "--channels", "1", "--format", "f32", system],
                ["pw-record", "--target", "desk_mic", "--rate", "48000", "--channels", "1", "--format", "f32", mic]]
    return Contender("pw-record x2", commands, lambda directory: has_output(directory, PEER_FILES), PEER_FILES,
                     pipewire_client_env)


def parecord_pair():
    """PulseAudio's own recorder, twice, as pw-record_pair on PipeWire."""
    def commands(directory):
        system, mic = (os.path.join(directory, name) for name in PEER_FILES)
        return [["parecord", "--device=speakers.monitor", "--rate=44100", "--channels=1", "--format=float32le",
                 "--file-format=wav", system],
                ["parecord", "--device=desk_mic", "--rate=48000", "--channels=1", "--format=float32le",
                 "--file-format=wav", mic]]
    return Contender("parecord x2", commands, lambda directory: has_output(directory, PEER_FILES), PEER_FILES)


# Each kind of server: its harness class, the processes whose CPU is the
# server's, and its own recorders as a peer.
SERVERS = {
    "pulseaudio": (PulseTestServer, pulseaudio_pids, parecord_pair),
    "pipewire": (PipeWireTestServer, pipewire_pids, pw_record_pair),
}


class Server:
    """A started test server and the processes whose CPU counts as its own."""

    def __init__(self, harness_server, pids):
        self.harness = harness_server
        self.pids = pids

    def cpu_seconds(self):
        return cpu_seconds(self.pids)


class Running:
    """A contender's processes from launch to exit, with their threads' context
    switches. Each runs under GNU time, which reports its peak RSS: the
    resource usage that wait4 gives Python counts in the memory of the Python
    process it was forked from (tens of MB), which a small launcher's is not."""

    def __init__(self, contender, harness, directory):
        self.contender, self.directory = contender, directory
        self.launchers, self.pids, self.switches = [], [], []
        for index, command in enumerate(contender.commands(directory)):
            with open(self._log("stdout", index), "wb") as out, open(self._log("stderr", index), "wb") as err:
                self.launchers.append(subprocess.Popen(
                    ["/usr/bin/time", "-f", "%M %U %S", "-o", self._log("usage", index), "--", *command],
                    env=contender.env(harness), stdout=out, stderr=err, stdin=subprocess.DEVNULL))
        for launcher in self.launchers:
            pid = self._recorder_of(launcher)
            self.pids.append(pid)
            self.switches.append(ThreadSwitches(pid))

    def _log(self, stream, index):
        return os.path.join(self.directory, f"{stream}-{index}")

    def _recorder_of(self, launcher):
        """The process the launcher started, once it has."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children", encoding="ascii") as f:
                children = f.read().split()
            if children:
                return int(children[0])
            time.sleep(0.001)
        raise RuntimeError(f"{self.contender.label}: {launcher.args} did not start")

    def check(self):
        for index, launcher in enumerate(self.launchers):
            if launcher.poll() is not None:
                with open(self._log("stderr", index), encoding="utf-8", errors="replace") as f:
                    raise RuntimeError(f"{self.contender.label} ended early: {f.read()}")

    def look(self):
        for switches in self.switches:
            switches.look()

    @property
    def wake_ups(self):
        return sum(switches.total for switches in self.switches)

    @property
    def threads_ended(self):
        return sum(switches.ended for switches in self.switches)

    def rss_mb(self):
        return sum(rss_mb(pid) for pid in self.pids)

    def stop(self):
        """SIGINT to every recorder (their launcher ignores it), then waits
        for each: CPU seconds and peak RSS in MB, added."""
        for pid in self.pids:
            os.kill(pid, signal.SIGINT)
        for launcher in self.launchers:
            launcher.wait()
        cpu, peak = 0.0, 0.0
        for index in range(len(self.launchers)):
            with open(self._log("usage", index), encoding="ascii") as f:
                kilobytes, user, system = f.read().split()[-3:]
            cpu += float(user) + float(system)
            peak += int(kilobytes) / 1024
        return cpu, peak


def hold(until, running):
    """Waits until the monotonic time `until`, looking at the threads meanwhile."""
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, LOOK_INTERVAL))
        running.look()


def measure(contender, server, seconds, rss_at=()):
    directory = tempfile.mkdtemp(prefix="tolvar-bench-")
    idle_rate = idle_cpu_rate(server)
    server_before = server.cpu_seconds()
    launched = time.monotonic()
    running = Running(contender, server.harness, directory)
    while not contender.ready(directory):
        running.check()
        running.look()
        time.sleep(0.005)
    recording = time.monotonic()
    rss = {}
    for at in sorted(rss_at):
        hold(recording + at, running)
        rss[at] = running.rss_mb()
    hold(recording + seconds, running)
    running.check()
    running.look()
    stopping = time.monotonic()
    own_cpu, peak_rss = running.stop()
    ended = time.monotonic()
    server_cpu = server.cpu_seconds() - server_before
    wall = ended - launched
    recorded = stopping - recording
    per_minute = 60.0 / recorded
    files = [os.path.join(directory, name) for name in contender.files]
    return {
        "label": contender.label,
        "own": own_cpu * per_minute,
        "server": max(0.0, server_cpu - idle_rate * wall) * per_minute,
        "idle": idle_rate * 60,
        "wake": running.wake_ups / (stopping - launched),
        "threads_ended": running.threads_ended,
        "rss": peak_rss,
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
IDLE = ("idle s/min", number("idle", ".2f"))
WAKE = ("wake/s", wake_cell)
PEAK_RSS = ("peak RSS MB", number("rss", ".1f"))
START = ("start s", number("start", ".3f"))
STOP = ("stop s", number("stop", ".3f"))
SYSTEM_LENGTH = ("system len", number("system", "+.2f"))
MIC_LENGTH = ("mic len", number("mic", "+.2f"))
RUN_COLUMNS = [OWN, SERVER, IDLE, WAKE, PEAK_RSS, START, STOP, SYSTEM_LENGTH, MIC_LENGTH]
LABEL_WIDTH = 20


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


def rounds(contenders, server, seconds, repeats):
    print_heading(RUN_COLUMNS)
    runs = {contender.label: [] for contender in contenders}
    for round_ in range(1, repeats + 1):
        for contender in contenders:
            r = measure(contender, server, seconds)
            runs[contender.label].append(r)
            print_row(f"{contender.label} #{round_}", r, RUN_COLUMNS)
    for label, results in runs.items():
        print_row(f"{label} median", medians(results), RUN_COLUMNS)


def long_run(contenders, server, minutes):
    seconds = minutes * 60
    marks = (60.0, seconds - 1.0)
    columns = [OWN, SERVER, WAKE, ("RSS 1 min MB", number("first", ".1f")),
               (f"RSS {minutes:g} min MB", number("last", ".1f")), ("growth MB", number("growth", "+.2f")),
               PEAK_RSS, SYSTEM_LENGTH, MIC_LENGTH]
    print(f"long run, {minutes:g} min:")
    print_heading(columns)
    for contender in contenders:
        r = measure(contender, server, seconds, marks)
        r["first"], r["last"] = r["rss_at"][marks[0]], r["rss_at"][marks[1]]
        r["growth"] = r["last"] - r["first"]
        print_row(contender.label, r, columns)


def idle_cpu_rate(server):
    """The server's CPU seconds per second with its tones playing and no
    recording, just before a run: its rate drifts between runs by as much as
    a recorder adds, so each run is measured against its own."""
    before = server.cpu_seconds()
    time.sleep(IDLE_SECONDS)
    return (server.cpu_seconds() - before) / IDLE_SECONDS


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
    parser.add_argument("--only-ours", action="store_true",
                        help="no peers: only this tool (and --baseline), as for a long run alone")
    args = parser.parse_args()

    contenders = [ours("this tool", os.path.abspath(args.binary))]
    if args.baseline:
        contenders.append(ours("baseline", os.path.abspath(args.baseline)))
    server_class, server_pids, native_pair = SERVERS[args.server]
    if not args.only_ours:
        contenders += [ffmpeg(), native_pair()]

    with server_class(args.shape) as harness_server:
        server = Server(harness_server, server_pids(harness_server))
        # Its devices settle first.
        time.sleep(2.0)
        print(f"{args.server}: {args.repeats} rounds of {args.seconds:g} s")
        if args.repeats:
            rounds(contenders, server, args.seconds, args.repeats)
        if args.long:
            long_run(contenders, server, args.long)
        print("(len: decoded length minus recording time, in seconds; wake/s: context switches of all threads"
              " per second from launch to the stop signal, ≥ where a thread ended before the stop)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
