"""The control file for a supervisor that reads it all the time, on
filesystems other than a local disk. Each filesystem is mounted in a mount
namespace of the run's own; strace holds each of the tool's system calls on
the control file as a loaded machine would, or fails the ones a filesystem
lacks. A reader polling every millisecond must find a whole document at
every moment, and every rewrite, with "stopped" at the end."""
import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from binary_run import BINARY, PATIENCE, ServerTestCase, wait_for

# How long each of the tool's system calls on the control file is held (µs).
HELD = 20000
# Mounts `fs` on `dir` and runs the command; then copies what the filesystem
# holds to `after` and keeps the namespace (which ends with the shell) until
# its standard input closes, and ends with the command's status.
IN_OWN_MOUNT = 'mount -t "$1" none "$2" || exit 90; dir=$2 after=$3; shift 3; "$@" </dev/null; status=$?; ' \
               'cp -a "$dir/." "$after"; read line; exit $status'
MEMBERS = {"durationSec", "pid", "startedAt", "status", "systemAudioPath"}
# A document written at the start of the file, as strace prints the call.
REWRITE = re.compile(r'pwrite64\(\d+, "\{\\n  \\"durationSec\\": (\d+),.*?\\"status\\": \\"(\w+)\\".*?, 0\) = ')


class PollingReader(threading.Thread):
    """Reads `path` every millisecond until finished: every distinct document
    in the order seen, and every read that found no whole one."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.finished = threading.Event()
        self.documents = []
        # (how many documents had been seen, what was found)
        self.faults = []
        self.reads = 0

    def run(self):
        while not self.finished.is_set():
            self.read()
            time.sleep(0.001)

    def finish(self):
        """Stops polling, then takes a last look."""
        self.finished.set()
        self.join(timeout=PATIENCE)
        self.read()

    def read(self):
        try:
            with open(self.path, "rb") as f:
                text = f.read()
        except OSError as error:
            # Once a document was there, the file must stay.
            if self.documents:
                self.faults.append((len(self.documents), f"unreadable: {error}"))
            return
        self.reads += 1
        try:
            document = json.loads(text)
        except ValueError:
            self.faults.append((len(self.documents), f"not JSON: {text!r}"))
            return
        if not isinstance(document, dict) or set(document) != MEMBERS:
            self.faults.append((len(self.documents), f"incomplete: {text!r}"))
        elif not self.documents or self.documents[-1] != document:
            self.documents.append(document)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class ControlFileFilesystemTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        self.mount = os.path.join(self.dir.name, "mnt")
        self.after = os.path.join(self.dir.name, "after")
        os.mkdir(self.mount)
        os.mkdir(self.after)
        self.control = os.path.join(self.mount, "control.json")
        self.trace = os.path.join(self.dir.name, "trace")

    def record(self, fs, strace_args):
        """Starts a system-audio recording with its control file on `fs`,
        under strace with `strace_args`; returns the process and a reader
        polling the control file."""
        for name in os.listdir(self.after):
            os.remove(os.path.join(self.after, name))
        # A mount namespace takes CAP_SYS_ADMIN: root has it, anyone else
        # gets it in a user namespace of their own.
        unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.append("--map-root-user")
        command = ["strace", "-f", "-qq", "-s", "4096", "-o", self.trace, *strace_args,
                   BINARY, "--output-dir", self.rec, "--system-audio", "--control-file", self.control]
        with open(os.path.join(self.dir.name, "stderr"), "wb") as err:
            # Its own process group, so that a failed test can end all of it.
            process = subprocess.Popen([*unshare, "sh", "-c", IN_OWN_MOUNT, "sh", fs, self.mount, self.after, *command],
                                       env=self.server.env, stdout=subprocess.DEVNULL, stderr=err,
                                       stdin=subprocess.PIPE, start_new_session=True)
        self.addCleanup(self.end, process)
        # The shell's view of the filesystem: the namespace's mounts.
        reader = PollingReader(f"/proc/{process.pid}/root{self.control}")
        reader.start()
        self.addCleanup(reader.finished.set)
        return process, reader

    @staticmethod
    def end(process):
        """Ends a run a failed test left behind: the group of processes it started."""
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=PATIENCE)
        process.stdin.close()

    def errors(self):
        with open(os.path.join(self.dir.name, "stderr"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop_when(self, process, reader, condition, what):
        """Stops the recording with SIGINT once the reader has seen a document that meets `condition`."""
        wait_for(lambda: (reader.documents and condition(reader.documents[-1])) or process.poll() is not None, what)
        self.assertIsNone(process.poll(), self.errors())
        tool = reader.documents[-1]["pid"]
        os.kill(tool, signal.SIGINT)
        wait_for(lambda: not alive(tool), "the tool to end")
        reader.finish()
        process.stdin.close()
        self.assertEqual(process.wait(timeout=PATIENCE), 0, self.errors())

    def rewrites(self):
        """(status, duration) of each document the tool wrote over the file,
        as strace saw it written at the start of the file."""
        with open(self.trace, encoding="utf-8") as f:
            return [(status, int(duration)) for duration, status in REWRITE.findall(f.read())]

    def assert_ended_stopped(self, reader):
        """The file left at the end is the last document the reader saw, "stopped", with no other file beside it."""
        self.assertEqual(os.listdir(self.after), ["control.json"])
        with open(os.path.join(self.after, "control.json"), encoding="utf-8") as f:
            final = json.load(f)
        self.assertEqual(final["status"], "stopped")
        self.assertEqual(reader.documents[-1], final)

    def test_a_supervisor_reading_all_the_time_finds_every_rewrite_whole_while_each_call_is_held(self):
        for fs in ("ramfs", "tmpfs"):
            with self.subTest(fs=fs):
                process, reader = self.record(fs, ["-P", self.control, "-e", "trace=all",
                                                   "-e", f"inject=all:delay_enter={HELD}"])

                # Two rewrites after the first document, however long they
                # take: a pass late on a busy machine may skip a multiple of
                # five, so a fixed ten seconds can hold only one.
                self.stop_when(process, reader,
                               lambda document: document["durationSec"] >= 10 and len(reader.documents) >= 3,
                               "two rewrites, the later at 10 s or after")

                self.assertEqual([fault for _, fault in reader.faults], [], f"in {reader.reads} reads")
                # The first document is written before it has the file's name.
                seen = [(document["status"], document["durationSec"]) for document in reader.documents]
                self.assertEqual(seen[0], ("recording", 0))
                self.assertEqual(seen[1:], self.rewrites())
                self.assertGreaterEqual(len(seen), 4, seen)
                self.assertEqual(seen[-1][0], "stopped", seen)
                self.assert_ended_stopped(reader)

    def test_the_file_is_made_and_rewritten_where_the_filesystem_lacks_unnamed_files_or_links(self):
        # NFS and many FUSE filesystems have no unnamed (O_TMPFILE) files: a
        # hidden one stands in. FAT and a few others have no links either:
        # there alone a new file is empty until its first write.
        cases = [
            ("unnamed files", ["-P", self.mount, "-e", "trace=openat", "-e", "inject=openat:error=EOPNOTSUPP"], 0),
            ("links", ["-P", self.control, "-e", "trace=linkat", "-e", "inject=linkat:error=EPERM"], 1),
        ]
        for lacking, strace_args, whole_from in cases:
            with self.subTest(lacking=lacking):
                process, reader = self.record("tmpfs", strace_args)

                self.stop_when(process, reader, lambda document: document["status"] == "recording",
                               "the first write")

                faults = [fault for seen, fault in reader.faults if seen >= whole_from]
                self.assertEqual(faults, [], f"in {reader.reads} reads")
                self.assertEqual([document["status"] for document in reader.documents], ["recording", "stopped"])
                self.assert_ended_stopped(reader)


if __name__ == "__main__":
    unittest.main()
