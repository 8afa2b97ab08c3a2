/*
 * Looks up a PulseAudio server's sources by running pactl and parsing its text. Nothing is cached:
 * each lookup lists the sources afresh, which lets waitForSource() poll for a change and
 * sourceIndex() read the index once the wait is over.
 */
#include "PactlSources.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvar::testing {

PactlSources pactlSources(const PulseServerProcess& server) {
  PactlSources sources;
  std::istringstream lines(server.pactl({"list", "short", "sources"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    // Only the first two columns are read; the rest of the line is dropped. std::stoul throws when
    // the first is not a number.
    fields >> index >> name;
    sources.emplace_back(static_cast<platform::AudioObjectID>(std::stoul(index)), name);
  }
  return sources;
}

namespace {

std::optional<platform::AudioObjectID> listedIndex(const PulseServerProcess& server, const std::string& name) {
  const auto sources = pactlSources(server);
  const auto source =
      std::find_if(sources.begin(), sources.end(), [&](const auto& listed) { return listed.second == name; });
  if (source == sources.end()) return std::nullopt;
  return source->first;
}

}  // namespace

void waitForSource(const PulseServerProcess& server, const std::string& name, bool listed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The list is checked before the deadline, so a source already in the wanted state returns
  // without sleeping.
  while (listedIndex(server, name).has_value() != listed) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the server did not " + std::string(listed ? "add " : "remove ") + name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

platform::AudioObjectID sourceIndex(const PulseServerProcess& server, const std::string& name) {
  waitForSource(server, name);
  return *listedIndex(server, name);
}

}  // namespace tolvar::testing
