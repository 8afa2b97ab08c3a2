/*
 * Runs the Python harness as a child process and makes this process's environment point at the
 * server it announces. The constructor forks the child, reads its standard output until the
 * address line is complete, and only then sets the variables, which pactl children inherit.
 * Restarting goes through a signal to the harness and a counter file in the temporary directory,
 * so the child's pid stays the same throughout.
 */
#include "PulseServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvar::testing {

namespace {

// Starting pulseaudio takes well under a second here; a loaded CI machine
// gets a generous margin.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr std::string_view kServerPrefix = "PULSE_SERVER=";

std::string harnessPath() {
  const char* harness = std::getenv("TOLVAR_HARNESS");
  if (!harness || !*harness) throw std::runtime_error("TOLVAR_HARNESS is not set");
  return harness;
}

// Forks `argv` with its standard output on a pipe; returns the pid and the
// pipe's read end. The child gets SIGTERM should this process die first, so
// a crashed test leaves no server behind.
std::pair<pid_t, int> spawn(const std::vector<std::string>& argv) {
  // Built before fork: other threads may hold the allocator's lock.
  std::vector<char*> args;
  // execvp wants mutable pointers but does not write through them; they borrow from argv, which
  // outlives the fork.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; a stray write
  // end there would hold back end of file. The dup2 copy on standard output lacks the flag and
  // survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

}  // namespace

PulseServerProcess::PulseServerProcess(const std::string& shape) {
  auto [pid, fd] = spawn({"python3", harnessPath(), "serve", "--shape", shape, "--dir", directory_.path().string()});
  pid_ = pid;
  try {
    waitForServerLine(fd);
  } catch (...) {
    ::close(fd);
    // The destructor does not run for a constructor that throws, so the child has to be ended
    // here.
    stop();
    throw;
  }
  ::close(fd);
  const auto set = [this](const char* name, const std::optional<std::string>& value) {
    environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
  };
  set("PULSE_SERVER", server_);
  set("PULSE_RUNTIME_PATH", (directory_ / "runtime").string());
  set("PULSE_STATE_PATH", (directory_ / "state").string());
  set("PULSE_COOKIE", (directory_ / "cookie").string());
  set("PULSE_SINK", std::nullopt);
  set("PULSE_SOURCE", std::nullopt);
}

PulseServerProcess::~PulseServerProcess() {
  environment_.clear();
  stop();
}

void PulseServerProcess::waitForServerLine(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string output;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    // The 200 ms limit brings a silent child back to the deadline check; an interrupted poll also
    // just tries again.
    if (::poll(&readable, 1, 200) <= 0) continue;
    std::array<char, 256> chunk{};
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count <= 0) throw std::runtime_error("the test sound server exited early: " + output);
    output.append(chunk.data(), static_cast<std::size_t>(count));
    // The line may arrive in pieces, so the search covers all output so far.
    // "PULSE_SERVER=unix:/t/native" plus newline gives start 0 and end 27, hence 14 characters
    // from position 13. Without the newline the address could be cut short.
    const auto start = output.find(kServerPrefix);
    const auto end = output.find('\n', start);
    if (start != std::string::npos && end != std::string::npos) {
      server_ = output.substr(start + kServerPrefix.size(), end - start - kServerPrefix.size());
      return;
    }
  }
  throw std::runtime_error("the test sound server did not become ready");
}

void PulseServerProcess::stop() {
  // The guard matters: kill with pid -1 would signal every process this one may signal. Resetting
  // the pid makes a second call do nothing.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

void PulseServerProcess::restart() {
  // The second restart, for example, waits until the file reads "2", so the count left by the
  // first cannot pass for it. A missing or empty file fails the read and is tried again.
  const std::string done = std::to_string(++restarts_);
  ::kill(pid_, SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream count(directory_.path() / "restarts");
    std::string restarts;
    if (count >> restarts && restarts == done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the test sound server did not come back");
}

std::string PulseServerProcess::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [pid, fd] = spawn(argv);
  std::string output;
  std::array<char, 4096> chunk{};
  // Reads to end of file before waiting: a child blocked on a full pipe would never exit.
  for (ssize_t count; (count = ::read(fd, chunk.data(), chunk.size())) > 0;) {
    output.append(chunk.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("pactl failed: " + output);
  return output;
}

}  // namespace tolvar::testing
