#!/usr/bin/env python3
"""The private sound server the tests run against, chosen by one environment
variable, TOLVAR_SOUND_SERVER: "pulseaudio" (the default) or "pipewire".
Both kinds make the same shapes and speak the same pulse protocol; where they
differ, the module of the kind says so in its constants:

    KIND            "pulseaudio" or "pipewire"
    TestServer      the server class: TestServer(shape).start(), .env, .pactl(...), .kill(),
                    .restart(), .pause(), .resume(), .stop()
    SINE_MIC_NAME   the description of the tone source `sine_mic`
    HEADSET_MIC_SOURCE  the module and arguments that plug the headset's
                    microphone `headset_mic` in again (shapes "headset" and
                    "headset-monitor-default"), whose tone is HEADSET_MIC_TONE
    SilentServer    a socket that accepts clients and never answers (shape
                    "silent" in serve mode): no sound server, the same for both

    python3 sound_server.py serve --shape NAME --dir DIR   as each kind's own module
"""
import os
import sys

KIND = os.environ.get("TOLVAR_SOUND_SERVER") or "pulseaudio"

if KIND == "pipewire":
    from pipewire_test_server import (DESK_MIC_TONE, HEADPHONES_TONE, HEADSET_MIC_SOURCE, HEADSET_MIC_TONE,  # noqa: F401
                                      SINE_MIC_NAME, SPEAKERS_TONE, PipeWireTestServer as TestServer, SilentServer,
                                      main, unreachable_server_env)
elif KIND == "pulseaudio":
    from pulse_test_server import (DESK_MIC_TONE, HEADPHONES_TONE, HEADSET_MIC_SOURCE, HEADSET_MIC_TONE,  # noqa: F401
                                   SINE_MIC_TONE, SPEAKERS_TONE, PulseTestServer as TestServer, SilentServer, main,
                                   unreachable_server_env)
    SINE_MIC_NAME = f"Sine source at {SINE_MIC_TONE} Hz"
else:
    raise ImportError(f"TOLVAR_SOUND_SERVER={KIND!r}: expected pulseaudio or pipewire")

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
