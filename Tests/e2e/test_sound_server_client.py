"""What mixers and the desktop's indicator of who records see of a
recording, as `pactl` lists it on a private sound server: a client that is
the tool by name, application id and icon, and its two streams in a
recorder's role (never the phone role, which a session manager reroutes)."""
import json
import signal
import unittest

from binary_run import BinaryRun, ServerTestCase

IDENTITY = {
    "application.name": "tolvar-audio-capture",
    "application.id": "org.tolvar.audio-capture",
    "application.icon_name": "audio-input-microphone",
}


class SoundServerClientTest(ServerTestCase):

    def listed(self, kind):
        return json.loads(self.server.pactl("--format=json", "list", kind))

    def test_the_recorder_shows_as_itself_with_both_streams_in_a_recording_role(self):
        run = BinaryRun(self.server.env, self.dir.name, ["--output-dir", self.rec, "--system-audio", "--mic"])
        self.addCleanup(run.kill)
        run.wait_for_start()

        clients = [client for client in self.listed("clients")
                   if client["properties"].get("application.process.id") == str(run.process.pid)]
        streams = {stream["properties"].get("media.name"): stream["properties"]
                   for stream in self.listed("source-outputs")
                   if clients and str(stream["client"]) == str(clients[0]["index"])}
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(), 0, run.errors())

        self.assertEqual(len(clients), 1, clients)
        properties = clients[0]["properties"]
        self.assertEqual({key: properties.get(key) for key in IDENTITY}, IDENTITY)
        self.assertEqual(len(streams), 2, streams)
        for name, stream in streams.items():
            with self.subTest(stream=name):
                self.assertEqual(stream.get("media.role"), "production")


if __name__ == "__main__":
    unittest.main()
