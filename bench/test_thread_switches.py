"""The thread counter of the live benchmark, against a child process whose
second thread wakes up often and then ends.

    python3 -m unittest discover -s bench -p 'test_*.py'
"""
import os
import subprocess
import sys
import time
import unittest

from thread_switches import ThreadSwitches

# A worker thread sleeps WAKE_UPS times and reports; it ends on the first line
# of input, the process on the second. The main thread waits on its input.
CHILD = """
import sys, threading, time
release = threading.Event()
def work():
    for _ in range(%d):
        time.sleep(0.001)
    print("worked", flush=True)
    release.wait()
worker = threading.Thread(target=work)
worker.start()
sys.stdin.readline()
release.set()
worker.join()
print("joined", flush=True)
sys.stdin.readline()
"""
WAKE_UPS = 100


def main_thread_switches(pid):
    """/proc/PID/status: the main thread's own counts."""
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        return sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)


class ThreadSwitchesTest(unittest.TestCase):
    def setUp(self):
        self.child = subprocess.Popen([sys.executable, "-c", CHILD % WAKE_UPS], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._end_child)
        self.switches = ThreadSwitches(self.child.pid)

    def _end_child(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()
        self.child.stdin.close()
        self.child.stdout.close()

    def _say(self, line, answer):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()
        self.assertEqual(self.child.stdout.readline().strip(), answer)

    def _end_worker(self):
        """Ends the worker and waits until the system has let go of its thread,
        a moment after the process's join returns."""
        self._say("end the worker", "joined")
        deadline = time.monotonic() + 5
        while len(os.listdir(f"/proc/{self.child.pid}/task")) > 1:
            self.assertLess(time.monotonic(), deadline, "the worker's thread does not end")
            time.sleep(0.001)

    def _worked(self):
        self.assertEqual(self.child.stdout.readline().strip(), "worked")

    def test_every_running_thread_counts_not_just_the_main_one(self):
        self._worked()
        self.switches.look()
        self.assertGreaterEqual(self.switches.total, main_thread_switches(self.child.pid) + WAKE_UPS)
        self.assertEqual(self.switches.ended, 0)

    def test_a_thread_that_ended_keeps_its_last_count_and_counts_as_ended(self):
        self._worked()
        self.switches.look()
        seen = self.switches.total
        self._end_worker()
        self.switches.look()
        self.assertGreaterEqual(self.switches.total, seen)
        self.assertEqual(self.switches.ended, 1)

    def test_a_process_gone_keeps_the_counts_of_its_threads(self):
        self._worked()
        self.switches.look()
        seen = self.switches.total
        self._end_worker()
        self.child.stdin.write("exit\n")
        self.child.stdin.flush()
        self.child.wait()
        self.switches.look()
        self.assertGreaterEqual(self.switches.total, seen)
        self.assertEqual(self.switches.ended, 2)


if __name__ == "__main__":
    unittest.main()
