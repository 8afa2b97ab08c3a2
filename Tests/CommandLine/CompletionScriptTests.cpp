#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine/CommandLineTestSupport.h"
#include "fakes/TemporaryDirectory.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// Completes `tolvar-audio-capture WORDS...` the way bash does: the script is
// sourced after bash-completion, the function it registered is called with
// COMP_WORDS/COMP_CWORD set, and COMPREPLY is printed one entry a line.
constexpr const char* kBashDriver = R"(source /usr/share/bash-completion/bash_completion
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
spec=$(complete -p tolvar-audio-capture) || exit 3
function=${spec#*-F }
function=${function%% *}
"$function" tolvar-audio-capture "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
if (( ${#COMPREPLY[@]} )); then printf '%s\n' "${COMPREPLY[@]}"; fi
)";

// Loaded into an interactive zsh: compinit, the script under test (sourced,
// or found by compinit when $ZFPATH names its folder), and a compadd that
// also appends every match it is given to $ZOUT/matches.
constexpr const char* kZshSetup = R"([[ -n $ZFPATH ]] && fpath=($ZFPATH $fpath)
autoload -Uz compinit
compinit -u -D
[[ -n $ZFPATH ]] || source $ZSCRIPT
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"
    return
  fi
  local -a hits
  builtin compadd -O hits "$@"
  (( $#hits )) && print -rl -- $hits >> $ZOUT/matches
  builtin compadd "$@"
}
)";

// Types LINE and a tab into an interactive zsh on a pseudo-terminal, once its
// prompt shows, then a command that leaves a marker; waits for the marker and
// prints what completion offered. Usage: zsh -f driver SETUP SCRIPT OUT LINE
constexpr const char* kZshDriver = R"(zmodload zsh/zpty
export ZSCRIPT=$2 ZOUT=$3
zpty shell zsh -f -i
zpty -w shell "stty cols 200 rows 50; PS1='RE''ADY> '; source ${(q)1}"
zpty -r shell ignored '*READY> '
zpty -w -n shell "$4"$'\t'$'\C-u'"print done > \$ZOUT/marker"$'\n'
for attempt in {1..600}; do [[ -e $ZOUT/marker ]] && break; sleep 0.1; done
zpty -d shell
[[ -e $ZOUT/marker ]] || exit 4
if [[ -e $ZOUT/matches ]]; then cat $ZOUT/matches; fi
)";

struct CommandResult {
  std::string output;
  int status;
};

// Each test gets a directory of its own. Shells run in its "files" folder,
// which holds a folder with a space in its name, a plain folder and a file, so
// path completion has something to choose from; scripts, HOME and whatever
// the shells write go in its "tools" folder.
class CompletionScript : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(files() / "recordings");
    fs::create_directories(files() / "my dir");
    std::ofstream(files() / "notes.txt") << "x";
    fs::create_directories(tools() / "out");
  }
  fs::path files() const { return directory_ / "files"; }
  fs::path tools() const { return directory_ / "tools"; }

  fs::path write(const std::string& name, const std::string& contents) {
    std::ofstream(tools() / name) << contents;
    return tools() / name;
  }

  fs::path scriptFor(const std::string& shell) {
    return write("script." + shell, textOf(parse({"--generate-completion-script", shell})));
  }

  // Runs a shell command in the test's directory, with its own HOME so no
  // user configuration takes part; standard error is kept with the output.
  CommandResult run(const std::string& command) {
    const std::string full = "cd '" + files().string() + "' && HOME='" + tools().string() + "' timeout 120 " +
                             command + " 2>&1";
    std::FILE* pipe = popen(full.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  static std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
  }

 private:
  fakes::TemporaryDirectory directory_;
};

const std::vector<std::string> kAllNames{"--base-name", "--control-file",        "--help",         "--list-mic-devices",
                                         "--log-file",  "--mic",                 "--mic-device-id", "--output-dir",
                                         "--request-permissions", "--system-audio", "-h"};

struct CompletionCase {
  const char* name;
  std::string line;  // what is typed after "tolvar-audio-capture "
  std::vector<std::string> offered;
};

std::string caseName(const ::testing::TestParamInfo<CompletionCase>& testCase) { return testCase.param.name; }
void PrintTo(const CompletionCase& testCase, std::ostream* stream) { *stream << '"' << testCase.line << '"'; }

// Words as bash splits them, "=" being one of its word breaks.
std::vector<std::string> bashWords(const std::string& line) {
  std::vector<std::string> words{"tolvar-audio-capture"};
  std::string word;
  for (const char c : line) {
    if (c == ' ' || c == '=') {
      words.push_back(word);
      word.clear();
      if (c == '=') words.emplace_back("=");
    } else {
      word += c;
    }
  }
  words.push_back(word);
  return words;
}

class BashCompletion : public CompletionScript, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(BashCompletion, OffersWhatFitsTheWord) {
  const auto script = scriptFor("bash");
  const auto driver = write("driver.bash", kBashDriver);
  std::string command = "bash --norc --noprofile '" + driver.string() + "' '" + script.string() + "'";
  for (const auto& word : bashWords(GetParam().line)) command += " '" + word + "'";
  const auto result = run(command);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(sortedLines(result.output), GetParam().offered) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    CompletionScript, BashCompletion,
    ::testing::Values(CompletionCase{"AnOptionPrefix", "--ou", {"--output-dir"}},
                      CompletionCase{"SeveralOptions", "--mic", {"--mic", "--mic-device-id"}},
                      CompletionCase{"EveryOption", "-", kAllNames},
                      CompletionCase{"DirectoriesOnlyForTheOutputDirectory", "--output-dir ", {"my dir", "recordings"}},
                      CompletionCase{"DirectoriesAfterEquals", "--output-dir=", {"my dir", "recordings"}},
                      CompletionCase{"DirectoryPrefix", "--output-dir=re", {"recordings"}},
                      CompletionCase{"FilesForTheLogFile", "--log-file ", {"my dir", "notes.txt", "recordings"}},
                      CompletionCase{"FilesForTheControlFile", "--mic --control-file no", {"notes.txt"}},
                      CompletionCase{"NothingForAFreeTextValue", "--base-name ", {}}),
    caseName);

class ZshCompletion : public CompletionScript, public ::testing::WithParamInterface<CompletionCase> {};

TEST_F(CompletionScript, ZshScriptParses) {
  const auto result = run("zsh -n '" + scriptFor("zsh").string() + "'");
  EXPECT_EQ(result.status, 0) << result.output;
}

// What an interactive zsh offers for `tolvar-audio-capture LINE<tab>`, with
// the script sourced or installed in a folder of fpath.
CommandResult zshCompletion(CompletionScript& test, const std::string& line, bool fromFpath) {
  const auto script = test.scriptFor("zsh");
  const auto setup = test.write("setup.zsh", kZshSetup);
  const auto driver = test.write("driver.zsh", kZshDriver);
  std::string environment;
  if (fromFpath) {
    fs::create_directories(test.tools() / "functions");
    fs::copy_file(script, test.tools() / "functions" / "_tolvar-audio-capture");
    environment = "env ZFPATH='" + (test.tools() / "functions").string() + "' ";
  }
  return test.run(environment + "zsh -f '" + driver.string() + "' '" + setup.string() + "' '" + script.string() +
                  "' '" + (test.tools() / "out").string() + "' 'tolvar-audio-capture " + line + "'");
}

TEST_P(ZshCompletion, OffersWhatFitsTheWord) {
  const auto result = zshCompletion(*this, GetParam().line, false);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(sortedLines(result.output), GetParam().offered) << result.output;
}

TEST_F(CompletionScript, ZshFindsTheScriptInstalledInFpath) {
  const auto result = zshCompletion(*this, "--output-dir ", true);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(sortedLines(result.output), (std::vector<std::string>{"my\\ dir", "recordings"})) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    CompletionScript, ZshCompletion,
    ::testing::Values(CompletionCase{"AnOptionPrefix", "--ou", {"--output-dir"}},
                      CompletionCase{"SeveralOptions", "--mic", {"--mic", "--mic-device-id"}},
                      CompletionCase{"EveryOption", "-", kAllNames},
                      CompletionCase{"DirectoriesOnlyForTheOutputDirectory", "--output-dir ", {"my\\ dir", "recordings"}},
                      CompletionCase{"DirectoriesAfterEquals", "--output-dir=", {"my\\ dir", "recordings"}},
                      CompletionCase{"FilesForTheLogFile", "--log-file ", {"my\\ dir", "notes.txt", "recordings"}},
                      CompletionCase{"NothingForAFreeTextValue", "--base-name ", {}}),
    caseName);

class FishCompletion : public CompletionScript, public ::testing::WithParamInterface<CompletionCase> {};

TEST_F(CompletionScript, FishScriptParses) {
  const auto result = run("fish --no-config --no-execute '" + scriptFor("fish").string() + "'");
  EXPECT_EQ(result.status, 0) << result.output;
}

// fish prints each candidate with a tab and its description; the candidates
// alone are compared.
TEST_P(FishCompletion, OffersWhatFitsTheWord) {
  const auto script = scriptFor("fish");
  const auto result = run("fish --no-config -c 'source \"" + script.string() +
                          "\"; complete -C\"tolvar-audio-capture " + GetParam().line + "\"' | cut -f1");
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(sortedLines(result.output), GetParam().offered) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    CompletionScript, FishCompletion,
    ::testing::Values(CompletionCase{"AnOptionPrefix", "--ou", {"--output-dir"}},
                      CompletionCase{"SeveralOptions", "--mic", {"--mic", "--mic-device-id"}},
                      CompletionCase{"EveryOption", "-", kAllNames},
                      CompletionCase{"DirectoriesOnlyForTheOutputDirectory", "--output-dir ", {"my dir/", "recordings/"}},
                      CompletionCase{"DirectoriesAfterEquals", "--output-dir=",
                                     {"--output-dir=my dir/", "--output-dir=recordings/"}},
                      CompletionCase{"FilesForTheLogFile", "--log-file ", {"my dir/", "notes.txt", "recordings/"}},
                      CompletionCase{"NoFilesWhereNoValueIsTaken", "", {}},
                      CompletionCase{"NothingForAFreeTextValue", "--base-name ", {}}),
    caseName);

TEST_F(CompletionScript, FishDescribesEachOptionWithItsHelpText) {
  const auto result =
      run("fish --no-config -c 'source \"" + scriptFor("fish").string() + "\"; complete -C\"tolvar-audio-capture --mic-\"'");
  EXPECT_EQ(result.output, "--mic-device-id\tMicrophone device id (uniqueID). Defaults to current macOS input.\n");
}

}  // namespace
}  // namespace tolvar::testing
