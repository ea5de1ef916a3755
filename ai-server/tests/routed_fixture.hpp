// A data directory holding the admission components, its state loaded as at start-up on a
// manual clock, the server's router over it, and a context of the test's own on which streams
// are pulled. The base of the route tests that follow jobs. Header-only; tests only.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "admission_fixture.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::fixtures {

class RoutedAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    install_admission_components(data_);
    auto loaded = load_state(data_, clock_);
    ASSERT_TRUE(loaded) << loaded.error().code;
    state_.emplace(std::move(*loaded));
    app_ = startup::build_router(*state_);
  }

  testing::TempFolder temp_;
  std::filesystem::path data_ = temp_ / "data";
  base::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(admission_start))};
  std::optional<state::AppState> state_;
  base::http::Handler app_;
  boost::asio::io_context io_;
};

}  // namespace korvel::server::fixtures
