/*
 * Connects the Responses interface to the job machinery, which works on chat requests and chat
 * replies. On the way in, interface_adapters translates a request body into a chat request plus
 * the facts about the original; on the way out, a ReplyShaping made from those facts turns the
 * chat reply, whole or streamed, back into Responses form. Token counting shares the translation
 * but has no reply to shape. The adapters and the shaping refer to the ResponsesApi without owning
 * it, so it must outlive them both.
 */
#include "korvel/server/responses/adapters.hpp"

#include <utility>

#include "korvel/core/chat_request.hpp"
#include "korvel/server/responses/stream_conversion.hpp"
#include "korvel/server/responses/translation.hpp"

namespace korvel::server::responses {
namespace {

using base::json::JsonValue;

// One streamed answer converted into Responses events as its chunks arrive.
class StreamEvents final : public jobs::StreamShaping {
 public:
  explicit StreamEvents(std::string job_id) : converter_(new_stream_converter(std::move(job_id))) {}

  base::Result<std::vector<JsonValue>> chunk(const JsonValue& chunk) override {
    return convert_stream_chunk(converter_, chunk);
  }
  base::Result<JsonValue> finish() override {
    // The converter is moved away here, so this is the last call on the object; no chunk may
    // follow it.
    return finish_stream_conversion(std::move(converter_));
  }

 private:
  StreamConverter converter_;
};

class ResponsesShaping final : public jobs::ReplyShaping {
 public:
  ResponsesShaping(const ResponsesApi& api, targets::ResponsesFacts facts)
      : api_(api), facts_(std::move(facts)) {}

  std::unique_ptr<jobs::StreamShaping> start_stream(std::string_view job_id) const override {
    // Each stream gets its own converter and its own copy of the job id, so one const shaping can
    // start several streams.
    return std::make_unique<StreamEvents>(std::string(job_id));
  }

  base::Result<JsonValue> shape(std::string_view job_id, std::uint64_t created_at,
                                const JsonValue& request, const targets::ExecutionTarget& target,
                                const JsonValue& reply) const override {
    return responses_from_chat_reply(api_.key, api_.clock, facts_, job_id, request, target,
                                     created_at, reply);
  }

 private:
  const ResponsesApi& api_;
  const targets::ResponsesFacts facts_;
};

}  // namespace

std::shared_ptr<const jobs::ReplyShaping> reply_shaping(const ResponsesApi& api,
                                                        targets::ResponsesFacts facts) {
  return std::make_shared<ResponsesShaping>(api, std::move(facts));
}

jobs::InterfaceAdapters interface_adapters(const ResponsesApi& api) {
  jobs::InterfaceAdapters adapters;
  adapters.responses = [&api](const http::Auth& caller,
                              JsonValue body) -> base::Result<jobs::AdaptedRequest> {
    Translated translated = KORVEL_TRY(translate_responses_request(api, caller, std::move(body)));
    // The facts are copied here because the interface value below still takes them by move; moving
    // them at this point would leave that one with emptied facts.
    auto shaping = reply_shaping(api, translated.facts);
    return jobs::AdaptedRequest{std::move(translated.chat),
                                targets::ResponsesInterface{std::move(translated.facts)},
                                std::move(shaping)};
  };
  adapters.responses_input_tokens =
      [&api](const http::Auth& caller, JsonValue body) -> base::Result<jobs::AdaptedRequest> {
    // Filled from inside the translate callback, since the input token check hands back the chat
    // request alone. The callback holds references to this local and to the caller, so it must not
    // be kept beyond this call.
    targets::ResponsesFacts facts;
    const core::ResponsesTranslation translate =
        [&](JsonValue checked) -> base::Result<JsonValue> {
      Translated translated =
          KORVEL_TRY(translate_responses_request(api, caller, std::move(checked)));
      facts = std::move(translated.facts);
      return std::move(translated.chat);
    };
    JsonValue chat = KORVEL_TRY(core::check_input_tokens_request(std::move(body), translate));
    // A count answers its own object; nothing of the Responses reply to shape.
    return jobs::AdaptedRequest{std::move(chat), targets::CountInterface{std::move(facts)},
                                nullptr};
  };
  return adapters;
}

}  // namespace korvel::server::responses
