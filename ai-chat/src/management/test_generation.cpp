/*
 * Runs a short test generation against a model and returns its answer with the token count of the
 * input. generate_response works in a fixed order: discover the server, check that the model is
 * ready, count the input tokens, then generate. The first step that fails ends the run with its
 * error. The count and the generation start from the same body, so the number returned belongs to
 * the input that was sent.
 */
#include "korvel/chat/management/test_generation.hpp"

#include <boost/beast/http/verb.hpp>

#include "korvel/base/json.hpp"
#include "korvel/chat/transport/discovery.hpp"
#include "korvel/chat/transport/live_connection.hpp"
#include "korvel/chat/transport/responses_input.hpp"

namespace korvel::chat::management {

namespace json = base::json;
using json::JsonValue;
namespace bhttp = boost::beast::http;

JsonValue test_generation_body(const JsonValue& model_record, const std::string& model,
                               const std::string& text) {
  JsonValue body = json::object_from_entries({{"model", model}, {"input", text}});
  const JsonValue* reasoning = json::find_member(model_record, "reasoning");
  const JsonValue* efforts = reasoning ? json::find_member(*reasoning, "efforts") : nullptr;
  // Reasoning is switched off only if the model's record lists "none" among its efforts; otherwise
  // the field is left out and the server decides.
  if (efforts && efforts->is_array() &&
      std::find(efforts->begin(), efforts->end(), JsonValue("none")) != efforts->end())
    body["reasoning"] = json::object_from_entries({{"effort", "none"}});
  return body;
}

boost::asio::awaitable<Result<JsonValue>> generate_response(
    application::SharedConnection connection, std::string model, std::string text) {
  KORVEL_CO_TRY_AWAIT(JsonValue found, co_await transport::discover_server(connection));
  const JsonValue record = KORVEL_CO_TRY(transport::check_model_ready(found, model));
  JsonValue body = test_generation_body(record, model, text);

  // Sent before the output options are added, and without a move because the generation below
  // still needs `body`. The `false` leaves admin off in both requests.
  KORVEL_CO_TRY_AWAIT(JsonValue counted, co_await transport::send_bounded_request(
                                             connection, bhttp::verb::post,
                                             "/v1/responses/input_tokens", false, body));
  const JsonValue* tokens = json::find_member(counted, "input_tokens");
  const auto input_tokens = tokens ? json::non_negative_integer(*tokens) : std::nullopt;
  // A missing count, one that is no whole number and a count of 0 are all refused before a
  // generation is started.
  if (!input_tokens || *input_tokens < 1)
    co_return std::unexpected(error_from_code("INVALID_SERVER_RESPONSE"));

  // Caps the length of the answer, and with streaming off the reply arrives as one JSON value.
  body["max_output_tokens"] = kProbeOutputTokens;
  body["store"] = false;
  body["stream"] = false;
  KORVEL_CO_TRY_AWAIT(JsonValue reply,
                      co_await transport::send_bounded_request(
                          connection, bhttp::verb::post, "/v1/responses", false, std::move(body)));
  const JsonValue* status = json::find_member(reply, "status");
  // "incomplete" is accepted because an answer cut off at the token cap is still a usable test
  // result. The status is returned so the caller can tell the two apart.
  if (!status || !status->is_string() ||
      (status->get_ref<const std::string&>() != "completed" &&
       status->get_ref<const std::string&>() != "incomplete"))
    co_return std::unexpected(error_from_code("GENERATION_FAILED"));
  const std::string answer = KORVEL_CO_TRY(transport::read_response_output(reply));
  co_return json::object_from_entries(
      {{"text", answer}, {"status", *status}, {"input_tokens", *input_tokens}, {"model", model}});
}

}  // namespace korvel::chat::management
