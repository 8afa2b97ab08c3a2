"""The listing mode of the built binary against private sound servers."""
import json
import os
import socket
import subprocess
import tempfile
import unittest

from sound_server import KIND, SINE_MIC_NAME, TestServer, unreachable_server_env

BINARY = os.environ["TOLVAR_BINARY"]
# Generous: listing takes well under a second, an unanswered request 8 s.
RUN_LIMIT = 60

DESK = {"id": "desk_mic", "name": "Desk Microphone"}
CAFE = {"id": "cafe_mic", "name": "Café Mic / USB"}
SINE = {"id": "sine_mic", "name": SINE_MIC_NAME}
SPEAKERS_MONITOR = {"id": "speakers.monitor", "name": "Monitor of Speakers"}


def run_binary(env, *args, stdout=subprocess.PIPE):
    return subprocess.run([BINARY, *args], env=env, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=RUN_LIMIT, check=False)


def expected_document(permission, screen, microphones, default):
    document = {"ok": True, "microphonePermission": permission, "screenCapturePermission": screen}
    if default:
        document["defaultMicDeviceId"] = default["id"]
        document["defaultMicDeviceName"] = default["name"]
    document["micDevices"] = [dict(device, isDefault=default is not None and device["id"] == default["id"])
                              for device in microphones]
    return document


class DeviceReportTest(unittest.TestCase):
    def assert_one_report_line(self, output):
        """Parses the one line; checks it is compact with "/" escaped."""
        self.assertTrue(output.endswith(b"\n"), output)
        self.assertEqual(output.count(b"\n"), 1, output)
        text = output[:-1].decode("utf-8")
        document = json.loads(text)
        # The same document written compactly, text as plain UTF-8, "/" escaped.
        compact = json.dumps(document, separators=(",", ":"), ensure_ascii=False).replace("/", "\\/")
        self.assertEqual(text, compact)
        return document

    def list_devices(self, env, *extra):
        result = run_binary(env, "--list-mic-devices", *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout

    def test_each_server_shape_gives_its_report(self):
        cases = [
            ("normal", expected_document("authorized", True, [DESK, CAFE, SINE], DESK)),
            # The default input is a monitor, so it is not among the microphones.
            ("monitor-default", expected_document("authorized", True, [DESK, CAFE, SINE], SPEAKERS_MONITOR)),
            ("no-sink", expected_document("authorized", False, [SINE], SINE)),
            ("empty", expected_document("authorized", False, [], None)),
        ]
        for shape, expected in cases:
            for extra in ([], ["--request-permissions"]):
                with self.subTest(shape=shape, options=extra), TestServer(shape) as server:
                    output = self.list_devices(server.env, *extra)
                    self.assertEqual(self.assert_one_report_line(output), expected)

    def test_names_keep_their_letters_and_escape_the_slash(self):
        with TestServer("normal") as server:
            output = self.list_devices(server.env)
        self.assertIn('"name":"Café Mic \\/ USB"'.encode("utf-8"), output)

    def test_without_a_server_the_microphone_is_restricted(self):
        with tempfile.TemporaryDirectory() as directory:
            output = self.list_devices(unreachable_server_env(directory), "--request-permissions")
        self.assertEqual(self.assert_one_report_line(output), expected_document("restricted", False, [], None))

    def test_a_server_that_refuses_us_means_the_microphone_is_denied(self):
        with TestServer("normal") as server:
            # Over TCP the server checks the client's cookie; ours does not match.
            server_cookie = os.path.join(server.dir, "server-cookie")
            client_cookie = os.path.join(server.dir, "client-cookie")
            for path, fill in ((server_cookie, b"S"), (client_cookie, b"C")):
                with open(path, "wb") as f:
                    f.write(fill * 256)
            port = free_loopback_port()
            server.pactl("load-module", "module-native-protocol-tcp", "listen=127.0.0.1", f"port={port}",
                         "auth-anonymous=0", f"auth-cookie={server_cookie}")
            env = dict(server.env, PULSE_SERVER=f"tcp:127.0.0.1:{port}", PULSE_COOKIE=client_cookie)
            output = self.list_devices(env, "--request-permissions")
        if KIND == "pipewire":
            # PipeWire's pulse server checks no cookie: it lets every local
            # client in and leaves access to each device to its session
            # manager, so the tool is connected and authorized there.
            expected = expected_document("authorized", True, [DESK, CAFE, SINE], DESK)
        else:
            expected = expected_document("denied", False, [], None)
        self.assertEqual(self.assert_one_report_line(output), expected)

    def test_with_a_log_file_the_report_goes_there_and_recording_options_are_ignored(self):
        with tempfile.TemporaryDirectory() as directory, TestServer("normal") as server:
            log_file = os.path.join(directory, "tool.log")
            control_file = os.path.join(directory, "control.json")
            output_dir = os.path.join(directory, "recordings")
            with open(log_file, "wb") as f:
                f.write(b"earlier line\n")
            output = self.list_devices(server.env, "--log-file", log_file, "--control-file", control_file,
                                       "--output-dir", output_dir, "--system-audio", "--mic",
                                       "--mic-device-id", "desk_mic", "--base-name", "call")
            with open(log_file, "rb") as f:
                earlier, report = f.read().split(b"\n", 1)
            self.assertEqual(output, b"")
            self.assertEqual(earlier, b"earlier line", "the log is appended to")
            self.assertEqual(self.assert_one_report_line(report)["defaultMicDeviceId"], "desk_mic")
            self.assertFalse(os.path.exists(control_file), "no control file in listing mode")
            self.assertFalse(os.path.exists(output_dir), "nothing recorded in listing mode")

    def test_a_report_that_cannot_be_written_fails_the_run(self):
        with TestServer("normal") as server, open("/dev/full", "wb") as full:
            result = run_binary(server.env, "--list-mic-devices", stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"Error: Cannot write the device report: No space left on device\n")


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


if __name__ == "__main__":
    unittest.main()
