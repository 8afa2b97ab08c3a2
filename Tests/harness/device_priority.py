"""The priority the test devices run at.

A desktop's sound server and the clients that feed it run above ordinary
programs (the desktop's real-time broker raises them to this), so a busy
machine delays the recorder under test, not the devices it records. The
harness's own device processes (tone players, paced pipes) stand in for
devices and take it too. Without the right to raise it, they run as they are.
"""
import os

SERVER_NICENESS = -11


def take_device_priority():
    """In a started process, before it runs its program: raise it to a device's priority."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, SERVER_NICENESS)
    except OSError:
        pass
