#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/journal/JournalLogSink.h"

namespace tolvar::linuxbackend::journal {
namespace {

constexpr const char* kJournalDirectory = "/run/systemd/journal";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The fields of one datagram of the journal's native protocol: "KEY=value\n",
// or for a value that holds a line feed "KEY\n", its length as 64-bit little
// endian, the value and "\n".
std::map<std::string, std::string> journalFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t end = datagram.find('\n', at);
    const std::size_t equals = datagram.find('=', at);
    if (equals < end) {
      fields[datagram.substr(at, equals - at)] = datagram.substr(equals + 1, end - equals - 1);
      at = end + 1;
      continue;
    }
    std::uint64_t length = 0;
    std::memcpy(&length, datagram.data() + end + 1, sizeof length);
    fields[datagram.substr(at, end - at)] = datagram.substr(end + 1 + sizeof length, length);
    at = end + 1 + sizeof length + length + 1;
  }
  return fields;
}

// Runs on a thread of its own in a private mount namespace, where an empty
// /run stands in for the host's: first without a journal, then with
// a socket of ours where journald's would be.
struct JournalScene {
  std::string skipReason;
  bool droppedWithoutJournal = false;
  // What our socket received for an info and then an error entry.
  std::vector<std::string> datagrams;

  void play() {
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
      skipReason = std::string("no private mount namespace here: ") + std::strerror(errno);
      return;
    }
    JournalLogSink sink;
    sink.write(platform::LogLevel::info, "org.example.test", "audioCapture", "nobody listens");
    droppedWithoutJournal = true;

    ::mkdir("/run/systemd", 0755);
    ::mkdir(kJournalDirectory, 0755);
    const int journal = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kJournalSocket);
    if (::bind(journal, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      skipReason = "cannot bind a journal socket";
      return;
    }
    sink.write(platform::LogLevel::info, "org.example.test", "audioCapture", "Audio capture stopped after 12s");
    sink.write(platform::LogLevel::error, "org.example.test", "audioCapture", "Mic write error: first\nsecond");
    // Sending is synchronous: both are queued on our socket by now.
    char buffer[65536];
    for (ssize_t size; (size = ::recv(journal, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      datagrams.emplace_back(buffer, static_cast<std::size_t>(size));
    }
    ::close(journal);
  }
};

TEST(JournalLogSinkTest, SendsEntriesWithIdentifierPriorityAndFieldsAndDropsThemWithoutAJournal) {
  JournalScene scene;
  std::thread([&scene] { scene.play(); }).join();
  if (!scene.skipReason.empty()) GTEST_SKIP() << scene.skipReason;

  EXPECT_TRUE(scene.droppedWithoutJournal);
  ASSERT_EQ(scene.datagrams.size(), 2u);
  const std::pair<std::string, std::string> expected[] = {{"Audio capture stopped after 12s", "6"},
                                                           {"Mic write error: first\nsecond", "3"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto fields = journalFields(scene.datagrams[i]);
    EXPECT_EQ(fields.at("MESSAGE"), expected[i].first);
    EXPECT_EQ(fields.at("PRIORITY"), expected[i].second);
    EXPECT_EQ(fields.at("SYSLOG_IDENTIFIER"), "tolvar-audio-capture");
    EXPECT_EQ(fields.at("SUBSYSTEM"), "org.example.test");
    EXPECT_EQ(fields.at("CATEGORY"), "audioCapture");
  }
}

}  // namespace
}  // namespace tolvar::linuxbackend::journal
