// How a request reached the server and in what form its answer goes back (`Interface`): a
// chat completion, a Responses request with the facts its translation established
// (`ResponsesFacts`), or an input-token count of a Responses request. Set by the route's
// adapter, carried by the job from admission to its end, never stored. Plain values; any
// thread.
#pragma once

#include <string>
#include <variant>

#include "korvel/base/json.hpp"

namespace korvel::server::targets {

// What the Responses translation established for the answer's side.
struct ResponsesFacts {
  std::string owner;               // the caller identity the answer's sealed reasoning is bound to
  bool verified_key = false;       // the caller is a live client key granted "inference"
  std::string fingerprint;         // the model fingerprint of the target the translation resolved
  std::string prefix;              // the history digest of the translated messages
  base::json::JsonValue config;    // the request's own parameters, echoed in the answer
  bool automatic_context = false;  // no `context_window` asked: the engine fits one

  friend bool operator==(const ResponsesFacts&, const ResponsesFacts&) = default;
};

struct ChatInterface {
  friend bool operator==(const ChatInterface&, const ChatInterface&) = default;
};
struct ResponsesInterface {
  ResponsesFacts facts;
  friend bool operator==(const ResponsesInterface&, const ResponsesInterface&) = default;
};
struct CountInterface {
  ResponsesFacts facts;
  friend bool operator==(const CountInterface&, const CountInterface&) = default;
};

using Interface = std::variant<ChatInterface, ResponsesInterface, CountInterface>;

// The Responses facts of a Responses request or a count; null for a chat completion.
const ResponsesFacts* responses_facts(const Interface& interface);
// Whether the engine fits the context to the prompt (a Responses request or count that asked
// for no window).
bool automatic_context(const Interface& interface);
// Whether the request only counts its input tokens.
inline bool is_count(const Interface& interface) {
  return std::holds_alternative<CountInterface>(interface);
}

}  // namespace korvel::server::targets
