/*
 * Forks the test process, runs a function in the copy and lets the parent follow it through two
 * files and its exit status. The child sends its output to the files before the body runs and
 * leaves through `_exit`. The parent polls, either for a printed line or for the end of the child,
 * and gives up after `kPatience`. `reaped_` links `waitForExit` to the destructor, so that a
 * finished child is not killed or waited for again.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvar::sessiontests {

namespace {

void redirect(int stream, const std::filesystem::path& path) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(file, stream);
  ::close(file);
}

[[noreturn]] void runChild(const std::filesystem::path& directory, const std::function<int()>& body) {
  redirect(STDOUT_FILENO, directory / "stdout");
  redirect(STDERR_FILENO, directory / "stderr");
  int status = 99;
  try {
    status = body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "child body threw: %s\n", error.what());
  }
  // `_exit` does not flush stdio, so buffered output would be lost without this. It also skips the
  // exit handlers and static destructors copied from the test process.
  std::fflush(nullptr);
  ::_exit(status);
}

template <typename Condition>
bool waitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + ChildProcess::kPatience;
  // The condition is tested before the deadline, so it runs at least once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& directory, const std::function<int()>& body)
    : directory_(directory) {
  // Whatever the test process still buffers must not be written twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // `runChild` does not return, so the child never leaves this constructor and never runs the test
  // code that follows in the parent.
  if (pid_ == 0) runChild(directory_, body);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, which the kill would hit.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void ChildProcess::sendSignal(int signalNumber) const { ::kill(pid_, signalNumber); }

int ChildProcess::waitForExit() {
  int status = 0;
  // With `WNOHANG` the call returns 0 while the child still runs, so the loop goes on until the
  // pid itself comes back.
  const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) throw std::runtime_error("the child did not end in time");
  reaped_ = true;
  // An exit with 3 gives 3, and an end by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::waitForOutputLine(const std::string& line) const {
  const bool seen = waitUntil([&] {
    const auto lines = splitLines(output());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
  if (!seen) throw std::runtime_error("the child never printed: " + line);
}

std::string ChildProcess::output() const { return readFile(directory_ / "stdout"); }
std::string ChildProcess::errors() const { return readFile(directory_ / "stderr"); }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Both "a\nb" and "a\nb\n" give two lines, an empty text gives none, and "\n" gives one empty
  // line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace tolvar::sessiontests
