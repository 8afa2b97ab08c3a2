"""The context switches of every thread of one running process, from /proc."""
import os


class ThreadSwitches:
    """The context switches, voluntary and involuntary, of all the threads of
    the process `pid`, each thread counted as at the last look.

    A running thread's count is in /proc/PID/task/TID/status; /proc/PID/status
    holds the main thread's own only. The kernel keeps an ended thread's count
    only in the process's resource usage, which its parent reads from wait4
    once the whole process has ended. So look often: a thread that has ended
    keeps the count of its last look and misses what it did after it, and one
    that began and ended between two looks is not seen at all."""

    def __init__(self, pid):
        self.pid = pid
        # (thread id, start time) -> switches at its last look; the start time
        # tells a thread from a later one that was given the same id.
        self._last = {}
        self._running = set()

    def look(self):
        """Reads the count of every thread running now."""
        running = set()
        for tid in self._thread_ids():
            try:
                key = (tid, self._start_time(tid))
                self._last[key] = self._switches(tid)
            except (FileNotFoundError, ProcessLookupError):
                continue  # ended since the listing
            running.add(key)
        self._running = running

    @property
    def total(self):
        """Every thread seen, at its last look."""
        return sum(self._last.values())

    @property
    def ended(self):
        """How many of the threads seen were no longer running at the last look."""
        return len(self._last.keys() - self._running)

    def _thread_ids(self):
        try:
            return os.listdir(f"/proc/{self.pid}/task")
        except FileNotFoundError:
            return []

    def _start_time(self, tid):
        with open(f"/proc/{self.pid}/task/{tid}/stat", encoding="utf-8", errors="replace") as f:
            # Field 22, counted from the state, which follows the parenthesised name.
            return int(f.read().rsplit(")", 1)[1].split()[19])

    def _switches(self, tid):
        count = 0
        with open(f"/proc/{self.pid}/task/{tid}/status", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    count += int(line.split()[1])
        return count
