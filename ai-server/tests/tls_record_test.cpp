// The stored HTTPS state's record: its change function (check, copy, write, swap) and the
// follower that lets the front trust its snapshot, through the real router over a temporary
// data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/server/startup/routes.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/tls/state_watch.hpp"
#include "korvel/server/tls/tls_record.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TlsState served(std::uint64_t hsts_max_age) {
  TlsState state;
  state.enabled = true;
  TlsConfig config;
  config.mode = TlsMode::external;
  config.domain = "ai.example.org";
  config.https_port = 8443;
  config.hsts_enabled = true;
  config.hsts_max_age_seconds = hsts_max_age;
  state.config = config;
  return state;
}

class Record : public ::testing::Test {
 protected:
  Record() {
    core_state::CoreState records;
    records.settings.access = core::Access::network;
    state.emplace(fixtures::make_state(dir.path(), std::move(records)));
    app = startup::build_router(*state);
  }

  // The HSTS header of an HTTPS request under the configured domain: what the front read.
  std::string hsts() {
    base::http::Request::Header header;
    header.method(boost::beast::http::verb::get);
    header.target("/health");
    header.version(11);
    header.insert("host", "ai.example.org:8443");
    asio::io_context io;
    auto request = std::make_shared<base::http::Request>(
        std::move(header), asio::ip::make_address("192.0.2.5"), true, std::string());
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    io.run();
    const base::http::Response response = future.get();
    const auto found = response.headers.find("strict-transport-security");
    return found == response.headers.end() ? "-" : std::string(found->value());
  }

  TlsRecord& record() { return (*state)->tls_state; }

  // Runs the follower's context until the front reads `expected`.
  void follow_until(const std::string& expected) {
    while (hsts() != expected)
      follower.run_one();
  }

  testing::TempFolder dir;
  std::optional<state::AppState> state;
  base::http::Handler app;
  asio::io_context follower;
};

TEST_F(Record, ChangesAreCheckedWrittenAndSwappedInOrder) {
  EXPECT_EQ(hsts(), "-");
  const auto on = [](TlsState& copy) -> base::Result<void> {
    copy = served(600);
    return {};
  };
  ASSERT_TRUE(change_tls_state_now(record(), on).has_value());
  EXPECT_EQ(read_tls_state(dir.path()).value(), served(600));
  EXPECT_EQ(hsts(), "max-age=600");

  // A refusal leaves file and memory as they were; the copy starts from what is stored.
  const auto refused = [](TlsState& copy) -> base::Result<void> {
    EXPECT_EQ(copy, served(600));
    copy.enabled = false;
    return base::fail("REFUSED", 400);
  };
  EXPECT_EQ(change_tls_state_now(record(), refused).error(), (base::Error{"REFUSED", 400}));
  EXPECT_EQ(read_tls_state(dir.path()).value(), served(600));
  EXPECT_EQ(hsts(), "max-age=600");

  // A state that cannot be read is not changed.
  testing::write_file(dir.path() / "tls/state.json", R"({"enabled":"yes")");
  EXPECT_EQ(change_tls_state_now(record(), on).error(), (base::Error{"STORAGE_CORRUPT", 503}));
  EXPECT_EQ(testing::read_file(dir.path() / "tls/state.json"), R"({"enabled":"yes")");
}

// Followed, the front reads the snapshot alone: a change reaches it without a restart, and a
// file removed behind the record's back is not looked at until the follower says so.
TEST_F(Record, ReachesTheFrontWithoutLookingAtTheFileOnEachRequest) {
  asio::co_spawn(follower, follow_tls_state(record()), asio::detached);
  // Armed over a data directory without its `tls` folder yet.
  while (!record().followed())
    follower.run_one();
  EXPECT_EQ(hsts(), "-");

  const auto on = [](TlsState& copy) -> base::Result<void> {
    copy = served(600);
    return {};
  };
  ASSERT_TRUE(change_tls_state_now(record(), on).has_value());
  EXPECT_EQ(hsts(), "max-age=600");

  // Written by someone else: followed into the snapshot.
  ASSERT_TRUE(write_tls_state(dir.path(), served(900)).has_value());
  follow_until("max-age=900");

  fs::remove(dir.path() / "tls/state.json");
  for (int request = 0; request < 3; ++request)
    EXPECT_EQ(hsts(), "max-age=900");
  follow_until("-");

  // The folder itself replaced: watched again.
  fs::remove_all(dir.path() / "tls");
  ASSERT_TRUE(write_tls_state(dir.path(), served(1200)).has_value());
  follow_until("max-age=1200");
}

}  // namespace
}  // namespace korvel::server::tls
