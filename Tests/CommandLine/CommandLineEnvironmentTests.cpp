/*
 * Checks what the command line's environment reads from the process: two variables and the width
 * of the terminal on standard output. Each test first puts the process into a known state with a
 * scoped helper, then takes a snapshot with fromProcess. The helpers undo their changes on
 * destruction, because variables and descriptors are shared by all tests in the process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "CommandLine/CapturedStream.h"
#include "EntryPoint/CommandLine/CommandLineEnvironment.h"

namespace tolvar::testing {
namespace {

// Sets (or, given nothing, removes) an environment variable for one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, because setenv and unsetenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Empty if the variable was not set, which is different from set to empty text: the destructor
  // then removes it.
  std::optional<std::string> old_;
};

// Puts a pseudo-terminal of the given width on standard output for one test.
class TerminalOnStandardOutput {
 public:
  explicit TerminalOnStandardOutput(unsigned short columns) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    const int terminal = open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    EXPECT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    // Output still buffered must go to the real standard output before the descriptor is switched.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(terminal, STDOUT_FILENO);
    // Standard output now holds its own duplicate, so the terminal stays open.
    close(terminal);
  }
  TerminalOnStandardOutput(const TerminalOnStandardOutput&) = delete;
  TerminalOnStandardOutput& operator=(const TerminalOnStandardOutput&) = delete;
  ~TerminalOnStandardOutput() {
    // Standard output is restored before the master side closes, so it never refers to a terminal
    // without a master.
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(master_);
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

TEST(CommandLineEnvironment, ReadsColumnsAndShellAsGiven) {
  const ScopedVariable columns("COLUMNS", " 120x");
  const ScopedVariable shell("SHELL", "/usr/local/bin/fish");
  const auto environment = CommandLineEnvironment::fromProcess();
  // The space and the trailing letter survive: the value is neither trimmed nor parsed here.
  EXPECT_EQ(environment.columns, " 120x");
  EXPECT_EQ(environment.shell, "/usr/local/bin/fish");
}

TEST(CommandLineEnvironment, UnsetVariablesAreAbsent) {
  const ScopedVariable columns("COLUMNS", std::nullopt);
  const ScopedVariable shell("SHELL", std::nullopt);
  const auto environment = CommandLineEnvironment::fromProcess();
  EXPECT_EQ(environment.columns, std::nullopt);
  EXPECT_EQ(environment.shell, std::nullopt);
}

TEST(CommandLineEnvironment, ReadsTheWidthOfTheTerminalOnStandardOutput) {
  const TerminalOnStandardOutput terminal(132);
  EXPECT_EQ(CommandLineEnvironment::fromProcess().terminalColumns, 132);
}

TEST(CommandLineEnvironment, StandardOutputThatIsNoTerminalHasNoWidth) {
  CapturedStream out(stdout);
  const int columns = CommandLineEnvironment::fromProcess().terminalColumns;
  // Restores standard output before the check, so that a failure message is not lost in the
  // temporary file.
  out.finish();
  EXPECT_EQ(columns, 0);
}

}  // namespace
}  // namespace tolvar::testing
