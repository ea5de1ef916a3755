// A data directory with one model and two engines installed as the start-up loader reads
// them, the state loaded from it on a manual clock, and the submissions and callers the
// admission tests use. Header-only; shared by the admission tests and the store helper.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/jobs/submission.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::fixtures {

inline constexpr std::uint64_t admission_start = 1'800'000'000;
inline constexpr const char* admission_model = "llama-3.2-1b";

// The engine "llama-cpu", a second engine "vulkan-engine" and the model (capabilities
// "tools", context 4096) that may run on either, in the order the start-up loader gives.
inline std::vector<catalog::Offer> admission_components() {
  catalog::Offer model = component(admission_model, "model");
  model.compatible_engines = {"vulkan-engine", "llama-cpu"};
  model.capabilities = {"tools"};
  catalog::Offer vulkan = component("vulkan-engine", "engine");
  vulkan.backend = "vulkan";
  return {component("llama-cpu", "engine"), vulkan, model};
}

inline void install_admission_components(const std::filesystem::path& data) {
  for (const catalog::Offer& offer : admission_components())
    install_offer(data, offer);
}

inline jobs::Submission chat(const std::string& request_members = "") {
  jobs::Submission submission;
  submission.request =
      base::json::read_json_bytes<base::json::JsonValue>(
          R"({"model":")" + std::string(admission_model) +
          R"(","messages":[{"role":"user","content":"Hello"}])" + request_members + "}")
          .value();
  return submission;
}

inline http::Auth anonymous_caller() {
  http::Auth caller = http::anonymous_auth(boost::asio::ip::make_address("127.0.0.1"));
  caller.on_this_machine = true;
  return caller;
}

inline http::Auth key_caller(const std::string& id,
                             std::vector<std::string> scopes = {"inference"}) {
  return http::Auth{"key:" + id, std::move(scopes), false, true};
}

}  // namespace korvel::server::fixtures
