#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tolvar::sessiontests {

// A forked copy of this test process that runs `body` and exits with its
// result (99 when it throws); its standard output and error go to the files
// "stdout" and "stderr" in `directory`. Fork only while the test process has
// one thread: the child creates every thread it needs itself. A child still
// running when its owner goes is killed, by its pid, and reaped.
class ChildProcess {
 public:
  static constexpr std::chrono::seconds kPatience{30};

  ChildProcess(const std::filesystem::path& directory, const std::function<int()>& body);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void sendSignal(int signalNumber) const;
  // The exit status, or 128 + the signal that ended it. Throws when the
  // child has not ended within kPatience.
  int waitForExit();
  // Waits until standard output holds `line` as a whole line; throws when it
  // does not within kPatience.
  void waitForOutputLine(const std::string& line) const;

  std::string output() const;
  std::string errors() const;

 private:
  std::filesystem::path directory_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The whole content of `path`, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// `text` cut at each line feed; a final line feed ends the last line.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace tolvar::sessiontests
