"""The recorded files as the system sees them, against a private sound
server: both are created with the modes the user's umask allows, as other
tools make files, and each one's name reaches the disk with it: a clean stop
syncs the file and then its directory, whichever tracks are recorded."""
import os
import re
import signal
import subprocess
import unittest

from binary_run import BINARY, PATIENCE, BinaryRun, ServerTestCase, wait_for

# A sync as `strace -y` shows it: the call and the path of its descriptor.
SYNC = re.compile(r"\b(fsync|fdatasync)\(\d+<([^>]*)>\) = 0")


class FilesOnDiskTest(ServerTestCase):

    def test_both_files_are_created_with_every_mode_the_umask_allows(self):
        for umask in (0o002, 0o027):
            with self.subTest(umask=oct(umask)):
                base = f"umask{umask:03o}"
                # The child inherits the umask; nothing else runs meanwhile.
                previous = os.umask(umask)
                try:
                    run = BinaryRun(self.server.env, self.dir.name,
                                    ["--output-dir", self.rec, "--base-name", base, "--system-audio", "--mic"])
                finally:
                    os.umask(previous)
                self.addCleanup(run.kill)
                run.wait_for_start()
                run.process.send_signal(signal.SIGINT)
                self.assertEqual(run.wait(), 0, run.errors())

                for suffix in ("-system.m4a", "-mic.wav"):
                    mode = os.stat(os.path.join(self.rec, base + suffix)).st_mode & 0o777
                    self.assertEqual(oct(mode), oct(0o666 & ~umask), suffix)

    def test_a_clean_stop_syncs_each_file_and_then_its_directory(self):
        for capture, name in (("--mic", "recording-mic.wav"), ("--system-audio", "recording-system.m4a")):
            with self.subTest(capture=capture):
                syncs = self.syncs_of_a_recording(capture)

                path = os.path.join(self.rec, name)
                self.assertIn(path, syncs)
                after_file = syncs[len(syncs) - 1 - syncs[::-1].index(path):]
                self.assertIn(self.rec, after_file, syncs)

    def syncs_of_a_recording(self, capture):
        """The paths synced, in order, by a short recording of `capture` stopped with SIGINT."""
        log = os.path.join(self.dir.name, "syncs")
        # The last run's document names a process that is gone.
        if os.path.exists(self.control):
            os.remove(self.control)
        with open(os.path.join(self.dir.name, "stderr"), "wb") as err:
            process = subprocess.Popen(
                ["strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", log,
                 BINARY, "--output-dir", self.rec, capture, "--control-file", self.control],
                env=self.server.env, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        self.addCleanup(self.end, process)
        wait_for(lambda: (self.control_document() or {}).get("status") == "recording", "the recording")
        os.kill(self.control_document()["pid"], signal.SIGINT)
        with open(os.path.join(self.dir.name, "stderr"), encoding="utf-8") as err:
            self.assertEqual(process.wait(timeout=PATIENCE), 0, err.read())
        with open(log, encoding="utf-8") as f:
            return [match.group(2) for match in SYNC.finditer(f.read())]

    def end(self, process):
        """Ends a run a failed test left behind: the tool (which strace then leaves), then strace."""
        if process.poll() is None:
            os.kill((self.control_document() or {}).get("pid", process.pid), signal.SIGKILL)
            process.kill()
            process.wait()

if __name__ == "__main__":
    unittest.main()
