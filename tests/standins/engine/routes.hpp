// The stand-in engine's HTTP routes: /health, /props, /slots, /tokenize, /apply-template,
// /v1/chat/completions (whole or streamed) and /v1/chat/completions/input_tokens. Every
// route, /health included, wants "Authorization: Bearer <key>" (401 otherwise); every
// request is logged first. The knob file is read again for each request.
//
// The state is used by the connections of one single-threaded io_context only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "korvel/base/http/message.hpp"
#include "request_log.hpp"

namespace korvel::standin {

// What /slots shows of the request being answered.
struct SlotState {
  bool processing = false;
  std::uint64_t id_task = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t max_tokens = 0;
  bool stream = false;
  std::chrono::steady_clock::time_point prompt_started;
  std::chrono::steady_clock::duration prompt_time{};
  std::uint64_t decoded = 0;
  std::uint64_t planned = 0;
};

struct EngineState {
  EngineOptions options;
  std::vector<std::string> keys;
  std::string chat_template;
  std::filesystem::path knob_file;
  const RequestLog* log = nullptr;
  bool ready = false;
  SlotState slot;
  std::uint64_t tasks = 0;
};

base::http::Handler engine_handler(std::shared_ptr<EngineState> state);

}  // namespace korvel::standin
