"""Installing the tool: `cmake --install` into a temporary prefix puts the
binary, the completion scripts, the manual page, the changelog and the
copyright where the shells, man and Debian's policy want them; the Debian
package carries the same files, depends on the packages of the libraries
the binary links, and passes lintian clean."""
import os
import re
import subprocess
import tempfile
import unittest

BUILD = os.environ["TOLVAR_BUILD_DIR"]
BINARY = os.environ["TOLVAR_BINARY"]
CMAKE = os.environ.get("TOLVAR_CMAKE", "cmake")
CPACK = os.environ.get("TOLVAR_CPACK", "cpack")
LIMIT = 300

INSTALLED = [
    "bin/tolvar-audio-capture",
    "share/bash-completion/completions/tolvar-audio-capture",
    "share/zsh/site-functions/_tolvar-audio-capture",
    "share/fish/vendor_completions.d/tolvar-audio-capture.fish",
    "share/man/man1/tolvar-audio-capture.1.gz",
    "share/doc/tolvar-audio-capture/changelog.gz",
    "share/doc/tolvar-audio-capture/copyright",
]

# bash-completion loads a command's script on demand from
# $XDG_DATA_DIRS/bash-completion/completions; then completes WORDS.
BASH_DRIVER = r"""source /usr/share/bash-completion/bash_completion
__load_completion tolvar-audio-capture || exit 3
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
spec=$(complete -p tolvar-audio-capture) || exit 4
function=${spec#*-F }
function=${function%% *}
"$function" tolvar-audio-capture "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

# compinit finds the function in a folder of $fpath and registers it for the
# command; autoload +X loads its body.
ZSH_DRIVER = r"""fpath=($1 $fpath)
autoload -Uz compinit
compinit -u -D
print -r -- $_comps[tolvar-audio-capture]
autoload +X _tolvar-audio-capture && print -r -- loaded
"""


def run(argv, env=None, **kwargs):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=LIMIT, check=False, **kwargs)


def help_screen(binary):
    return run([binary, "--help"], env=dict(os.environ, COLUMNS="80")).stdout


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="install-")
        cls.prefix = os.path.join(cls.dir.name, "prefix")
        cls.home = os.path.join(cls.dir.name, "home")
        os.makedirs(cls.home)
        result = run([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        if result.returncode != 0:
            raise AssertionError(result.stdout + result.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def env(self, **extra):
        """A shell's environment that sees the prefix and no one's own settings."""
        return dict(os.environ, HOME=self.home, XDG_DATA_DIRS=os.path.join(self.prefix, "share"),
                    PATH=os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"], **extra)

    def test_every_file_is_installed_under_the_prefix(self):
        for path in INSTALLED:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, path)))

    def test_the_installed_binary_runs(self):
        installed = os.path.join(self.prefix, "bin", "tolvar-audio-capture")
        self.assertTrue(os.access(installed, os.X_OK))
        self.assertEqual(help_screen(installed), help_screen(BINARY))

    def test_each_shell_finds_and_loads_its_completion_script(self):
        with tempfile.NamedTemporaryFile("w", suffix=".bash", dir=self.dir.name, delete=False) as driver:
            driver.write(BASH_DRIVER)
        bash = run(["bash", "--norc", "--noprofile", driver.name, "tolvar-audio-capture", "--mic-d"], env=self.env())
        zsh = run(["zsh", "-f", "-c", ZSH_DRIVER, "zsh", os.path.join(self.prefix, "share/zsh/site-functions")],
                  env=self.env())
        # fish loads a command's completions from its vendor folder once the command is on PATH.
        fish = run(["fish", "-c", 'complete -C"tolvar-audio-capture --mic-d"'], env=self.env())
        cases = [
            ("bash", bash, "--mic-device-id\n"),
            ("zsh", zsh, "_tolvar-audio-capture\nloaded\n"),
            ("fish", fish, "--mic-device-id\tMicrophone device id (uniqueID). Defaults to current macOS input.\n"),
        ]
        for shell, result, expected in cases:
            with self.subTest(shell=shell):
                self.assertEqual((result.returncode, result.stdout), (0, expected), result.stderr)

    def test_the_manual_page_is_found_and_renders_without_warnings(self):
        manuals = os.path.join(self.prefix, "share", "man")
        found = run(["man", "-w", "tolvar-audio-capture"], env=self.env(MANPATH=manuals))
        page = os.path.join(manuals, "man1", "tolvar-audio-capture.1.gz")
        self.assertEqual(found.stdout.strip(), page, found.stderr)

        rendered = run(["man", "--warnings", "-l", page], env=self.env(MANWIDTH="80"))

        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
        # Bold and underlined letters come as overstrikes: the letter alone.
        text = re.sub(".\b", "", rendered.stdout)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONTROL FILE", "FILES", "DIAGNOSTICS",
                        "EXIT STATUS", "EXAMPLES", "LOGS"):
            self.assertRegex(text, rf"(?m)^{section}$")
        # Every option of the help screen, with its text.
        for option in re.findall(r"(?m)^  (-\S+(?:, --\S+)?)", help_screen(BINARY)):
            self.assertIn(option, text)
        self.assertIn("journalctl -t tolvar-audio-capture", text)
        self.assertRegex(text, r"(?m)^\s+64\s+bad command line\.$")
        # What a supervisor must know to read a run: the notices, and a run
        # that ends by itself.
        prose = " ".join(text.split())
        self.assertIn("writes a notice on standard error", prose)
        self.assertIn("A recording can also end by itself", prose)
        self.assertIn("ends with status 1", prose)


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="package-")
        # Made as by a user whose umask lets the group write (a common default).
        result = run([CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", cls.dir.name],
                     preexec_fn=lambda: os.umask(0o002))
        packages = [name for name in os.listdir(cls.dir.name) if name.endswith(".deb")]
        if result.returncode != 0 or len(packages) != 1:
            raise AssertionError(f"cpack made {packages}: {result.stdout}{result.stderr}")
        cls.package = os.path.join(cls.dir.name, packages[0])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_its_dependencies_are_the_packages_of_the_linked_libraries(self):
        depends = run(["dpkg-deb", "-f", self.package, "Depends"]).stdout
        names = {re.match(r"\s*([\w.+-]+)", part).group(1) for part in depends.split(",")}
        for wanted in ("libpulse0", "libvo-aacenc0", "libsndfile1", "libsystemd0", "libspeexdsp1"):
            with self.subTest(library=wanted):
                self.assertTrue(any(re.fullmatch(wanted, name) for name in names), depends)
        # The M4A boxes are our own and the AAC encoder is a small one: none of
        # FFmpeg's libraries (and the hundred they pull in) is linked, so none is needed.
        self.assertFalse([name for name in names if name.startswith("libav")], depends)

    def test_it_holds_the_binary_completions_and_manual_page_under_usr(self):
        listing = run(["dpkg-deb", "-c", self.package]).stdout
        files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, {"./usr/" + path for path in INSTALLED})

    def test_lintian_finds_no_error_or_warning(self):
        result = run(["lintian", "--fail-on", "error,warning", self.package])

        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_its_binary_runs_from_a_throwaway_root(self):
        root = os.path.join(self.dir.name, "root")
        self.assertEqual(run(["dpkg-deb", "-x", self.package, root]).returncode, 0)
        self.assertEqual(help_screen(os.path.join(root, "usr/bin/tolvar-audio-capture")), help_screen(BINARY))


if __name__ == "__main__":
    unittest.main()
