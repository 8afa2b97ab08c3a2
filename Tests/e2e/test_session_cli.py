"""The built binary's exit statuses and where its texts go, without a sound server."""
import os
import subprocess
import tempfile
import unittest

from sound_server import unreachable_server_env

BINARY = os.environ["TOLVAR_BINARY"]
RUN_LIMIT = 60

OUTPUT_DIR_REQUIRED = "Error: --output-dir is required when recording\n"
CAPTURE_REQUIRED = "Error: at least one of --system-audio or --mic is required\n"


class SessionCommandLineTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="session-cli-")
        self.addCleanup(self.dir.cleanup)
        # Nothing here may reach a sound server; if a run got that far, it would fail.
        self.env = unreachable_server_env(self.dir.name)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_binary(self, *args):
        return subprocess.run([BINARY, *args], env=self.env, capture_output=True, text=True,
                              timeout=RUN_LIMIT, check=False)

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def test_exit_statuses_and_streams(self):
        rec = self.path("rec")
        cases = [
            # arguments, status, standard output (None: only its start is checked), standard error start
            (["--help"], 0, None, ""),
            (["--output-dir", rec, "--outputdir"], 64, "", "Error: Unknown option '--outputdir'. Did you mean"),
            ([], 1, OUTPUT_DIR_REQUIRED, ""),
            (["--output-dir", " \n\t ", "--system-audio", "--mic"], 1, OUTPUT_DIR_REQUIRED, ""),
            (["--output-dir", rec, "--base-name", "call"], 1, CAPTURE_REQUIRED, ""),
            (["--mic-device-id", "x"], 1, OUTPUT_DIR_REQUIRED, ""),
        ]
        for args, status, output, error_start in cases:
            with self.subTest(args=args):
                result = self.run_binary(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                if output is None:
                    self.assertTrue(result.stdout.startswith("OVERVIEW: "), result.stdout)
                else:
                    self.assertEqual(result.stdout, output)
                self.assertTrue(result.stderr.startswith(error_start), result.stderr)
                if error_start == "":
                    self.assertEqual(result.stderr, "")
                self.assertFalse(os.path.exists(rec))

    def test_parsing_outcomes_ignore_the_log_file(self):
        log = self.path("session.log")
        cases = [
            (["--log-file", log, "--help"], 0, "stdout"),
            (["--log-file", log, "--mic=yes"], 64, "stderr"),
        ]
        for args, status, stream in cases:
            with self.subTest(args=args):
                result = self.run_binary(*args)
                self.assertEqual(result.returncode, status)
                self.assertNotEqual(getattr(result, stream), "")
                self.assertFalse(os.path.exists(log))

    def test_the_drivers_failures_are_appended_to_the_log_file(self):
        with open(self.path("session.log"), "w", encoding="utf-8") as f:
            f.write("earlier line\n")

        result = self.run_binary("--log-file", self.path("session.log"), "--control-file", self.path("control.json"))

        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", ""))
        self.assertEqual(self.read("session.log"), "earlier line\n" + OUTPUT_DIR_REQUIRED)
        self.assertFalse(os.path.exists(self.path("control.json")))

    def test_a_run_error_goes_into_the_log_file(self):
        with open(self.path("file"), "w", encoding="utf-8") as f:
            f.write("in the way")
        rec = self.path("file/rec")

        result = self.run_binary("--log-file", self.path("session.log"), "--output-dir", rec, "--mic")

        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", ""))
        self.assertEqual(self.read("session.log"),
                         f'Error: Cannot create output directory "{rec}": Not a directory\n')


if __name__ == "__main__":
    unittest.main()
