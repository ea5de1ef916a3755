// The admission tests' fixture: the data directory of admission_fixture.hpp loaded as at
// start-up on a manual clock, with submissions made as the routes make them and the main
// lock taken for a change at a time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/beast/http/fields.hpp>

#include "admission_fixture.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::jobs::admission_tests {

namespace fs = std::filesystem;
using base::json::JsonValue;
using fixtures::admission_model;
using fixtures::anonymous_caller;
using fixtures::chat;
using fixtures::key_caller;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

using Headers = boost::beast::http::fields;

inline Headers headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Headers out;
  for (const auto& [name, value] : fields)
    out.insert(name, value);
  return out;
}

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::install_admission_components(data_);
    load();
  }

  void load() {
    auto loaded = fixtures::load_state(data_, clock_);
    ASSERT_TRUE(loaded) << loaded.error().code;
    state_.emplace(std::move(*loaded));
  }

  base::Result<JsonValue> submit(Submission submission, const http::Auth& caller,
                                 const Headers& fields = {}) {
    return submit_inference_now((*state_)->jobs, caller, fields, std::move(submission));
  }
  base::Result<JsonValue> submit(Submission submission) {
    return submit(std::move(submission), anonymous_caller());
  }

  std::string secret() { return (*state_)->records.lock()->security.secret; }
  std::size_t table_size() { return (*state_)->jobs.lock().jobs().size(); }
  // Changes the core record, or the record and the job table, under the main lock.
  template <class F>
  void change(F f) {
    auto held = (*state_)->jobs.lock_for_change();
    if constexpr (std::is_invocable_v<F, core_state::CoreState&, JobTable&>) {
      f(held.records(), held.jobs());
    } else {
      f(held.records());
    }
  }
  // The model fingerprint the target of the fixture's model has now.
  std::string model_fingerprint(std::optional<std::uint32_t> window = std::nullopt) {
    auto records = (*state_)->records.lock();
    return targets::capability_identity(
        targets::resolve_execution_target(core_state::inventory(*records), admission_model, window)
            .value());
  }

  TempFolder temp_;
  fs::path data_ = temp_ / "data";
  base::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(fixtures::admission_start))};
  std::optional<state::AppState> state_;
};

}  // namespace korvel::server::jobs::admission_tests
