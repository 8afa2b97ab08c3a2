#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ScopedEnvironmentVariable.h"
#include "fakes/TemporaryDirectory.h"

namespace tolvar::testing {

// A private sound server for one test (or one suite): starts
// `python3 $TOLVAR_HARNESS serve --shape <shape> --dir <temp dir>`, waits for
// its "PULSE_SERVER=..." line and points this process's libpulse clients at
// it. The destructor stops exactly that process (SIGTERM, then waits for it),
// restores the environment and removes the directory. Throws
// std::runtime_error when the server does not come up. Should the test
// process die first, the server is stopped all the same; so make it on a
// thread that lives as long as it does (the server goes when that thread does).
class PulseServerProcess {
 public:
  explicit PulseServerProcess(const std::string& shape);
  ~PulseServerProcess();
  PulseServerProcess(const PulseServerProcess&) = delete;
  PulseServerProcess& operator=(const PulseServerProcess&) = delete;

  // "unix:<dir>/native", as a client's PULSE_SERVER.
  const std::string& server() const { return server_; }
  const std::filesystem::path& directory() const { return directory_.path(); }
  // Runs `pactl <args>` against this server; returns its standard output,
  // throws std::runtime_error when it fails.
  std::string pactl(const std::vector<std::string>& args) const;
  // Kills the server (as a crash would) and starts it again on the same
  // socket; returns once the new one answers.
  void restart();

 private:
  void waitForServerLine(int fd);
  void stop();

  fakes::TemporaryDirectory directory_;
  pid_t pid_ = -1;
  int restarts_ = 0;
  std::string server_;
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
};

}  // namespace tolvar::testing
