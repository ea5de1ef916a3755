// What a test tells the stand-in engine: the knob file beside its executable
// ("<executable>.knobs.json"), read at start and again for every request, so a test may
// change reply variants while an engine runs (replace the file whole, by rename). An absent
// file means every default; an unknown key refuses the file, so a misspelt knob fails loudly.
// Plain values; the reader is a pure function of the bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::standin {

// A GPU the stand-in pretends to have.
struct DeviceKnob {
  std::string name;  // "CUDA0", "Vulkan1", ...
  std::string description = "Stand-in GPU";
  std::string pci;  // "0000:01:00.0"; left out of the log lines when empty
  std::uint64_t total_mib = 24576;
  std::uint64_t free_mib = 23552;
};

// The "--list-devices" run: its lines (made from `devices` when absent), exit code and the
// pause before it prints.
struct ListingKnob {
  std::optional<std::vector<std::string>> lines;
  int exit_code = 0;
  std::uint64_t delay_ms = 0;
};

// Printed on standard error at start, before anything else happens, then the exit.
struct StartFailureKnob {
  int exit_code = 1;
  std::string message = "error: stand-in start failure";
};

// How a streamed chat reply is framed and where it goes wrong. Counts are of generated
// tokens (reasoning, content and tool-call pieces, one event each); `hang_after` also holds
// back a whole reply.
struct StreamKnob {
  bool crlf = false;                         // events end in "\r\n\r\n" instead of "\n\n"
  bool done = true;                          // "data: [DONE]" at the end
  std::optional<std::uint64_t> error_after;  // then an event whose object has "error"; no [DONE]
  std::optional<std::uint64_t> cut_after;    // then the connection drops mid-body
  std::optional<std::uint64_t> hang_after;   // then nothing more is sent, ever
  std::uint64_t event_bytes = 0;  // each token event padded to this length (up to its blank line)
  // A log line {"first_token_ns": N} as the first token goes out: the monotonic clock, which
  // a test on this machine reads as well, to time what reaches its client.
  bool log_first_token = false;
};

// A fixed answer for one route, in place of the stand-in's own: `json` as the body when
// given, else `text` as it stands.
struct RouteKnob {
  std::uint16_t status = 200;
  std::optional<base::json::JsonValue> json;
  std::optional<std::string> text;
};

struct Knobs {
  // Request log (JSON lines): argv at start and every request received.
  std::optional<std::string> log;
  // Where the start-up log lines go: "stderr" (as the real engine) or "stdout".
  std::string log_stream = "stderr";
  // /health answers 503 "Loading model" for this long after start.
  std::uint64_t load_ms = 0;
  // /health never answers.
  bool hang_health = false;
  // Pause before each generated token; `tokens_per_second` gives it as a rate when
  // `token_delay_ms` is 0. Both 0: as fast as it can.
  double token_delay_ms = 0;
  double tokens_per_second = 0;
  // Time spent reading the prompt before the first token (shown by /slots).
  std::uint64_t prompt_ms = 0;
  std::optional<StartFailureKnob> start_failure;
  // Out-of-memory lines for the GPU in use: "load" (while loading, the start goes on) or
  // "ready" (once loaded); empty for none.
  std::string out_of_memory;
  // A grandchild that sleeps in the engine's process group (its pid goes to the log).
  bool grandchild = false;
  // The model's layers, and how many fit on the GPU: asked for more, the stand-in prints
  // out-of-memory lines and exits as a GPU engine does.
  std::uint32_t layers = 33;
  std::optional<std::uint32_t> layer_limit;
  // Buffer sizes reported while loading: weights and KV cache per offloaded layer, one
  // compute buffer, the projector.
  double layer_mib = 100;
  double kv_layer_mib = 16;
  double compute_mib = 256;
  double projector_mib = 600;
  std::vector<DeviceKnob> devices;
  ListingKnob list_devices;
  // The reply's content in place of "Echo: " and the last user text.
  std::optional<std::string> reply_text;
  // Reasoning given before the content unless the request turns thinking off.
  std::optional<std::string> reasoning;
  // With tools in the request, a call of the first (or the chosen) tool instead of text.
  bool tool_calls = false;
  // A whole reply padded to exactly this many bytes.
  std::uint64_t body_bytes = 0;
  StreamKnob stream;
  // Fixed answers by path ("/props", "/tokenize", ...).
  std::map<std::string, RouteKnob> routes;
};

// The file beside the running program.
std::filesystem::path knob_file_path();

// The knobs of `path`: defaults when there is no file; the error text when it cannot be read.
std::expected<Knobs, std::string> read_knobs(const std::filesystem::path& path);

}  // namespace korvel::standin

template <>
struct korvel::base::json::Record<korvel::standin::DeviceKnob> {
  using D = korvel::standin::DeviceKnob;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool positional = false;
  static constexpr auto fields = std::make_tuple(
      required("name", &D::name), defaulted("description", &D::description, "Stand-in GPU"),
      defaulted("pci", &D::pci), defaulted("total_mib", &D::total_mib, std::uint64_t{24576}),
      defaulted("free_mib", &D::free_mib, std::uint64_t{23552}));
};

template <>
struct korvel::base::json::Record<korvel::standin::ListingKnob> {
  using L = korvel::standin::ListingKnob;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::make_tuple(optional("lines", &L::lines), defaulted("exit_code", &L::exit_code),
                      defaulted("delay_ms", &L::delay_ms));
};

template <>
struct korvel::base::json::Record<korvel::standin::StartFailureKnob> {
  using S = korvel::standin::StartFailureKnob;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::make_tuple(defaulted("exit_code", &S::exit_code, 1),
                      defaulted("message", &S::message, "error: stand-in start failure"));
};

template <>
struct korvel::base::json::Record<korvel::standin::StreamKnob> {
  using S = korvel::standin::StreamKnob;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool positional = false;
  static constexpr auto fields = std::make_tuple(
      defaulted("crlf", &S::crlf), defaulted("done", &S::done, true),
      optional("error_after", &S::error_after), optional("cut_after", &S::cut_after),
      optional("hang_after", &S::hang_after), defaulted("event_bytes", &S::event_bytes),
      defaulted("log_first_token", &S::log_first_token));
};

template <>
struct korvel::base::json::Record<korvel::standin::RouteKnob> {
  using R = korvel::standin::RouteKnob;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool positional = false;
  static constexpr auto fields =
      std::make_tuple(defaulted("status", &R::status, std::uint16_t{200}),
                      optional("json", &R::json), optional("text", &R::text));
};

template <>
struct korvel::base::json::Record<korvel::standin::Knobs> {
  using K = korvel::standin::Knobs;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool positional = false;
  static constexpr auto fields = std::make_tuple(
      optional("log", &K::log), defaulted("log_stream", &K::log_stream, "stderr"),
      defaulted("load_ms", &K::load_ms), defaulted("hang_health", &K::hang_health),
      defaulted("token_delay_ms", &K::token_delay_ms),
      defaulted("tokens_per_second", &K::tokens_per_second), defaulted("prompt_ms", &K::prompt_ms),
      optional("start_failure", &K::start_failure), defaulted("out_of_memory", &K::out_of_memory),
      defaulted("grandchild", &K::grandchild), defaulted("layers", &K::layers, std::uint32_t{33}),
      optional("layer_limit", &K::layer_limit), defaulted("layer_mib", &K::layer_mib, 100.0),
      defaulted("kv_layer_mib", &K::kv_layer_mib, 16.0),
      defaulted("compute_mib", &K::compute_mib, 256.0),
      defaulted("projector_mib", &K::projector_mib, 600.0), defaulted("devices", &K::devices),
      defaulted("list_devices", &K::list_devices), optional("reply_text", &K::reply_text),
      optional("reasoning", &K::reasoning), defaulted("tool_calls", &K::tool_calls),
      defaulted("body_bytes", &K::body_bytes), defaulted("stream", &K::stream),
      defaulted("routes", &K::routes));
};
