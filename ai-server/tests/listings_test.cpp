// The list rules of the answers: model entries, the job listing, operations, the history
// window and address texts.
#include "korvel/server/state/listings.hpp"
#include "korvel/server/jobs/listings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixtures.hpp"

namespace korvel::server::state {
namespace {

using jobs::job_listing;
using jobs::openai_models;

using base::json::write_json_compact;

// Entries keep the installed order, so zeta stays ahead of alpha, and the engine is left out.
TEST(Listings, OpenAiModels) {
  std::vector<catalog::Offer> installed = {fixtures::component("llama", "engine"),
                                           fixtures::component("zeta", "model"),
                                           fixtures::component("alpha", "model")};
  installed.push_back(fixtures::component("odd", "model"));
  // The kind is matched by its exact text: "Model" with a capital is not "model", so this
  // component is not listed.
  installed.back().kind = catalog::Kind::from_text("Model");
  EXPECT_EQ(
      write_json_compact(openai_models(installed)),
      R"({"object":"list","data":[{"id":"zeta","object":"model","created":0,)"
      R"("owned_by":"local"},{"id":"alpha","object":"model","created":0,"owned_by":"local"}]})");
  // The first component is the engine, so no model is left and `data` is an empty array, not null.
  EXPECT_EQ(write_json_compact(openai_models(std::span(installed).first(1))),
            R"({"object":"list","data":[]})");
}

TEST(Listings, NewestFiveHundredJobs) {
  jobs::JobTable table(600);
  // Ids and times rise together, so the newest job is the last in the table: job-599 at 1599. The
  // newest 500 end with job-100 at 1100, and the 100 oldest are cut.
  for (std::size_t k = 0; k < table.size(); ++k) {
    table[k].metadata.id = "job-" + std::to_string(k);
    table[k].metadata.created_at = 1000 + k;
  }
  const auto listed = job_listing(table, 5000, 300);
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed[0]["id"], "job-599");
  EXPECT_EQ(listed[499]["id"], "job-100");
  // All views are taken at the same time.
  EXPECT_EQ(listed[0]["timings"]["waiting_seconds"], 5000 - 1599);
  EXPECT_EQ(listed[499]["timings"]["waiting_seconds"], 5000 - 1100);
  EXPECT_TRUE(job_listing({}, 0, 0).empty());
}

TEST(Listings, OperationsByIdAndHistoryWindow) {
  core_state::Operations operations;
  // Added out of order, so the listing has to bring them into the order of their ids.
  for (const char* id : {"b", "a", "c"}) {
    operations[id].id = id;
    operations[id].phase = "preparing";
  }
  const auto listed = operation_listing(operations);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "a");
  EXPECT_EQ(listed[2]["id"], "c");

  std::deque<telemetry::Minute> points;
  for (const std::uint64_t at : {900, 960, 1020, 4980, 5040})
    points.push_back(telemetry::Minute{at, {}});
  std::vector<std::uint64_t> inside;
  for (const telemetry::Minute* minute : minutes_in_window(points, 1000, 5000))
    inside.push_back(minute->at);
  // A minute counts when any part of it is in the window: 960 runs to 1020 and so reaches past
  // 1000, while 900 ends at 960. 5040 starts after the end.
  EXPECT_EQ(inside, (std::vector<std::uint64_t>{960, 1020, 4980}));
  // Adding 60 to this time would wrap round to 49 and put the minute before the window, so the end
  // of a minute must be worked out without overflow.
  points.push_back(telemetry::Minute{UINT64_MAX - 10, {}});
  EXPECT_EQ(minutes_in_window(points, UINT64_MAX - 1, UINT64_MAX).size(), 1u);
}

TEST(Listings, AddressTexts) {
  using boost::asio::ip::make_address;
  std::vector<boost::asio::ip::address> addresses = {
      make_address("9.9.9.9"), make_address("10.0.0.2"), make_address("9.9.9.9"),
      make_address("2001:0db8:0000:0000:0000:0000:0000:0001")};
  // Repeats collapse in the set, and the IPv6 address comes out in its short form.
  EXPECT_EQ(address_texts(addresses),
            (std::set<std::string>{"10.0.0.2", "2001:db8::1", "9.9.9.9"}));
  std::vector<boost::asio::ip::address> many;
  for (int k = 0; k < 40; ++k)
    many.push_back(make_address("10.0.1." + std::to_string(k)));
  const auto texts = address_texts(many);
  EXPECT_EQ(texts.size(), 32u);
  // The limit of 32 follows the input order. Sorted as text, the address ending in 32 would come
  // 27th and be kept; here it is the 33rd given and is dropped.
  EXPECT_FALSE(texts.contains("10.0.1.32"));
}

}  // namespace
}  // namespace korvel::server::state
