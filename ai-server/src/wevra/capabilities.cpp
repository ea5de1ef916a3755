/*
 * Asks the service for what is known about one model version on one platform, and returns either
 * the data or a not-modified mark, with the entity tag if it can be kept. The subject is used
 * twice: its members build the address, and the subject in the answer must equal it before the
 * data is accepted. The address is checked before the credential is attached, and a 304 is settled
 * before the ordinary body reading, which would refuse that status.
 */
#include "korvel/server/wevra/capabilities.hpp"

#include "korvel/base/http/bounded_reply.hpp"
#include "korvel/server/capability_knowledge/revision.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/wevra/client.hpp"

namespace korvel::server::wevra {
namespace {

using base::json::JsonValue;
namespace knowledge = capability_knowledge;

// The pointer leads into the given value, so it lasts no longer than that value. An absent member
// and one of another type both give null.
const std::string* member_text(const JsonValue& value, std::string_view key) {
  const JsonValue* found = base::json::find_member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Tab and 0x20 to 0x7e pass, and so does an empty tag. A refused tag is left out of the result
// without failing the fetch.
bool keeps_entity_tag(std::string_view value) {
  if (value.size() > kEntityTagLimit) return false;
  for (const unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

boost::asio::awaitable<base::Result<FetchResult>> fetch_capability_knowledge(
    const Service& service, const JsonValue& subject, std::optional<std::uint64_t> revision,
    const std::optional<std::string>& etag) {
  const std::string* model = member_text(subject, "model");
  const JsonValue* version = base::json::find_member(subject, "version");
  const std::string* platform = member_text(subject, "platform");
  const std::string* architecture = member_text(subject, "architecture");
  // The version must be stored as an unsigned number: -1, 3.0 and "3" are all refused here, before
  // anything is sent.
  if (model == nullptr || version == nullptr || !version->is_number_unsigned() ||
      platform == nullptr || architecture == nullptr)
    co_return knowledge::invalid_capability_knowledge_error();
  if (!service.base || !service.base->host) co_return base::fail("INVALID_WEVRA_URL", 400);

  // Model "a/b", version 3 and revision 7 give the path
  // models/a%2Fb/versions/3/capabilities/revisions/7. Without the encoding, the slash in the name
  // would add a path segment.
  std::string url = "https://" + *service.base->host + "/api/local-ai/models/" +
                    encode_component(*model) + "/versions/" +
                    std::to_string(version->get<std::uint64_t>()) + "/capabilities";
  if (revision) url += "/revisions/" + std::to_string(*revision);
  url += "?platform=" + encode_component(*platform) +
         "&architecture=" + encode_component(*architecture);
  const base::Url checked = KORVEL_CO_TRY(check_service_url(url, service));
  const std::string_view credential = KORVEL_CO_TRY(service_credential_header(service));

  auto request = service_request(checked.href());
  request.headers.set("X-Server-AI", credential);
  if (etag) request.headers.set("If-None-Match", *etag);
  // An entity tag that cannot be kept costs the tag, not the answer (keeps_entity_tag).
  request.droppable_fields = {"etag"};
  auto answer = co_await service.client->stream(std::move(request));
  if (!answer) co_return base::fail("WEVRA_UNAVAILABLE", 503);

  FetchResult result;
  const auto tag = answer->headers().find("etag");
  // The tag is taken before the status is looked at, so a 304 can carry one as well.
  if (tag != answer->headers().end() && keeps_entity_tag(tag->value()))
    result.etag = std::string(tag->value());
  if (answer->status() == 304) {
    // Read to its (empty) end, so that the connection is kept for the next model's request;
    // a failure only costs the kept connection.
    const auto drained = co_await base::http::read_bounded_body(*answer, kCapabilitiesAnswerLimit);
    (void)drained;
    result.not_modified = true;
    co_return result;
  }
  KORVEL_CO_TRY_AWAIT(const std::string body,
                      co_await read_limited_body(*answer, kCapabilitiesAnswerLimit));
  auto parsed = knowledge::parse_capability_json(body, kCapabilitiesAnswerLimit);
  if (!parsed) co_return knowledge::invalid_capability_knowledge_error();
  JsonValue* data = envelope_data(*parsed);
  // An answer about another model, version, platform or architecture is refused even if it is well
  // formed.
  if (data == nullptr || !base::json::json_equal(knowledge::match_capability_subject(
                                                     base::json::member_or_null(*data, "subject")),
                                                 subject))
    co_return knowledge::invalid_capability_knowledge_error();
  // The data points into the parsed document, so it is moved out here and the document is not read
  // afterwards.
  result.data = std::move(*data);
  co_return result;
}

}  // namespace korvel::server::wevra
