// The update locks of a managed installation, against other holders of the same files as the
// updater would be (another open file description in this process conflicts as another
// process does): when a guard opens or refuses to, what a probe sees, a refusal held once and
// dropped when the gate is seen free, and the watch's notices, each once per waiting period
// and only once the page is ready.
#include "korvel/chat/application/chat_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <fstream>

#include "backend_fixture.hpp"

namespace korvel::chat::application {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

// The updater's side: an open description of one lock file.
class Holder {
 public:
  explicit Holder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  // Tries a non-blocking lock of the given kind (LOCK_EX, LOCK_SH or LOCK_UN).
  bool take(int operation) { return ::flock(fd_.get(), operation | LOCK_NB) == 0; }

 private:
  base::UniqueFd fd_;
};

void touch(const fs::path& path) {
  std::ofstream(path).put('\n');
}

class ChatGuardTest : public bridge::BackendTest {
 protected:
  fs::path install() {
    const fs::path folder = this->folder.path() / "install";
    fs::create_directories(folder);
    for (auto name :
         {kBundleFileName, kChatEntryLockName, kChatRunningLockName, kChatRefusedLockName})
      touch(folder / name);
    return folder;
  }

  std::shared_ptr<ChatGuard> opened(const fs::path& folder) {
    auto guard = open_chat_guard(folder);
    EXPECT_TRUE(guard && *guard) << (guard ? "none" : guard.error().message());
    return guard ? *guard : nullptr;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : frontend->events)
      names.push_back(event.at("event").get<std::string>());
    return names;
  }
};

TEST_F(ChatGuardTest, OpensOnlyInAManagedInstallationWithEveryLockFile) {
  const fs::path folder = install();
  struct Case {
    const char* what;
    std::vector<std::string_view> files;
    int error;  // 0: opens; -1: not managed
  };
  const std::vector<Case> cases = {
      {"nothing", {}, -1},
      {"locks without bundle.json",
       {kChatEntryLockName, kChatRunningLockName, kChatRefusedLockName},
       0},
      {"bundle.json alone", {kBundleFileName}, ENOENT},
      {"no running lock", {kBundleFileName, kChatEntryLockName, kChatRefusedLockName}, ENOENT},
      {"no refusal lock", {kBundleFileName, kChatEntryLockName, kChatRunningLockName}, ENOENT},
  };
  for (const Case& c : cases) {
    const fs::path here = this->folder.path() / c.what;
    fs::create_directories(here);
    for (auto name : c.files)
      touch(here / name);
    const auto guard = open_chat_guard(here);
    if (c.error > 0) {
      ASSERT_FALSE(guard) << c.what;
      EXPECT_EQ(guard.error().number, c.error) << c.what;
    } else {
      ASSERT_TRUE(guard) << c.what << ": " << guard.error().message();
      EXPECT_EQ(*guard == nullptr, c.error < 0) << c.what;
    }
    // Nothing is ever created.
    EXPECT_EQ(std::distance(fs::directory_iterator(here), fs::directory_iterator()),
              static_cast<long>(c.files.size()))
        << c.what;
  }

  // The updater holds the gate: no start.
  Holder gate(folder / kChatEntryLockName);
  ASSERT_TRUE(gate.take(LOCK_EX));
  const auto refused = open_chat_guard(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number, EWOULDBLOCK);
  ASSERT_TRUE(gate.take(LOCK_UN));

  // Started: the running lock is held shared, the gate is left free.
  const auto guard = opened(folder);
  Holder running(folder / kChatRunningLockName);
  EXPECT_FALSE(running.take(LOCK_EX));
  EXPECT_TRUE(running.take(LOCK_SH));
  EXPECT_TRUE(gate.take(LOCK_EX));
}

TEST_F(ChatGuardTest, ARefusalIsHeldWhileTheUpdateWaitsAndDroppedWhenTheGateIsFree) {
  const fs::path folder = install();
  const auto guard = opened(folder);
  Holder gate(folder / kChatEntryLockName);
  Holder refusal(folder / kChatRefusedLockName);
  const auto refusal_seen = [&] {
    if (!refusal.take(LOCK_EX)) return true;
    refusal.take(LOCK_UN);
    return false;
  };

  // No update waits: nothing to refuse, no lock taken.
  EXPECT_EQ(probe_update_lock(*guard), false);
  ASSERT_TRUE(refuse_update(*guard));
  EXPECT_FALSE(refusal_seen());

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(gate.take(LOCK_EX));
    EXPECT_EQ(probe_update_lock(*guard), true);
    EXPECT_FALSE(refusal_seen()) << "a new update is not refused unless asked again";
    ASSERT_TRUE(refuse_update(*guard));
    ASSERT_TRUE(refuse_update(*guard));
    EXPECT_TRUE(refusal_seen());
    EXPECT_TRUE(guard->refused_held);
    EXPECT_EQ(probe_update_lock(*guard), true);
    EXPECT_TRUE(refusal_seen());
    ASSERT_TRUE(gate.take(LOCK_UN));
    EXPECT_EQ(probe_update_lock(*guard), false);
    EXPECT_FALSE(refusal_seen());
    EXPECT_FALSE(guard->refused_held);
  }
}

TEST_F(ChatGuardTest, TheWatchTellsThePageOncePerWaitOnceItIsReady) {
  const fs::path folder = install();
  const auto guard = opened(folder);
  backend->chat_guard = guard;
  Holder gate(folder / kChatEntryLockName);
  UpdateWatch watch;
  const auto poll = [&] { poll_update_lock(*backend, *guard, watch); };

  poll();
  ASSERT_TRUE(gate.take(LOCK_EX));
  // Busy before the page took its first snapshot: the notice waits.
  poll();
  EXPECT_TRUE(frontend->events.empty());
  ASSERT_TRUE(command(R"({"op":"snapshot"})"));
  poll();
  poll();
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat:update-requested"});
  EXPECT_EQ(frontend->events[0].at("payload"), JsonValue::object());
  EXPECT_EQ(frontend->presented, 1);
  EXPECT_EQ(command(R"({"op":"update_requested"})").value(), JsonValue(true));

  ASSERT_TRUE(gate.take(LOCK_UN));
  poll();
  poll();
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"chat:update-requested", "chat:update-finished"}));
  EXPECT_EQ(command(R"({"op":"update_requested"})").value(), JsonValue(false));
  EXPECT_EQ(frontend->presented, 1);
}

TEST_F(ChatGuardTest, TheBridgeAnswersThroughTheGuard) {
  const fs::path folder = install();
  backend->chat_guard = opened(folder);
  Holder gate(folder / kChatEntryLockName);
  ASSERT_TRUE(gate.take(LOCK_EX));
  EXPECT_EQ(command(R"({"op":"refuse_update"})").value(), JsonValue());
  Holder refusal(folder / kChatRefusedLockName);
  EXPECT_FALSE(refusal.take(LOCK_EX));
  // The refusal's file cannot be locked: the coordination failed.
  backend->chat_guard->refused_held = false;
  backend->chat_guard->refused.reset();
  const auto failed = command(R"({"op":"refuse_update"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "UPDATE_COORDINATION_FAILED");
  // A probe that fails gives way to the update.
  backend->chat_guard->entry.reset();
  EXPECT_EQ(command(R"({"op":"update_requested"})").value(), JsonValue(true));
}

}  // namespace
}  // namespace korvel::chat::application
