// The body an engine's chat route gets for a checked chat request, and the output budget the
// request asks for. The body is made here and nowhere else, once per job: the server's own
// members left out, the token limit under the name the engine takes, and the reasoning
// switches either from the request's `reasoning_effort` or, where the maker tested that
// effort on a text profile of the model, from that profile's settings. Pure functions; the
// request is never changed; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge {

// The output budget of a request that sets none.
inline constexpr std::uint64_t default_output_tokens = 1024;

// `max_completion_tokens`, else `max_tokens`, when it is a non-negative integer; else the
// default. (The chat rules refuse a request that sets both.)
std::uint64_t output_budget(const base::json::JsonValue& request);

// A new value sharing nothing with `request`: `context_window` removed (its place taken by
// the last member); `max_completion_tokens` removed the same way and its value set as
// `max_tokens`; with `reasoning_effort` (kept), `chat_template_kwargs` set to
// {"enable_thinking": false for the text "none", true for anything else}; `max_tokens` 1024
// appended when no limit was set; then, with `knowledge` and an effort, the settings of the
// first text profile whose `settings.reasoning_effort` equals it replace the switches
// (`chat_template_kwargs` removed, then "chat_template_kwargs.enable_thinking",
// "reasoning_budget_tokens" and "reasoning_effort" set from the settings in their order).
// Other keys pass unchanged; a value that is not an object comes back as a copy.
base::json::JsonValue build_engine_body(const std::optional<base::json::JsonValue>& knowledge,
                                        const base::json::JsonValue& request);

}  // namespace korvel::server::capability_knowledge
