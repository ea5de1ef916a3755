// The capabilities request of the maker's service for one model subject: the head, or one
// given revision, with the entity tag of what is held. An unchanged head costs one small
// answer (304) and no body.
//
// Codes: "INVALID_CAPABILITY_KNOWLEDGE" (400) for a subject that cannot name a request and
// for an answer that is not the service's capabilities document for that subject;
// "WEVRA_CREDENTIAL_MISSING" (503), "INVALID_WEVRA_URL" (400), "WEVRA_UNAVAILABLE" (503) and
// "WEVRA_RESPONSE_TOO_LARGE" (400) from the service client.
//
// A coroutine on the caller's executor; the service is shared by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::wevra {

// Caps on the answer and on a root document, in bytes.
inline constexpr std::uint64_t kCapabilitiesAnswerLimit = 1'048'576;
// The longest entity tag kept.
inline constexpr std::size_t kEntityTagLimit = 512;

struct FetchResult {
  bool not_modified = false;
  std::optional<std::string> etag;  // the answer's, when it may be sent back
  base::json::JsonValue data;       // the answer's `data`; null when not modified
};

// Whether an "etag" value may be kept and sent back: at most 512 bytes of visible ASCII and
// tabs.
bool keeps_entity_tag(std::string_view value);

// GET ".../api/local-ai/models/{model}/versions/{version}/capabilities[/revisions/{n}]" with
// the subject's platform and architecture as query pairs, the credential, and
// "If-None-Match" when `etag` is given.
boost::asio::awaitable<base::Result<FetchResult>> fetch_capability_knowledge(
    const Service& service, const base::json::JsonValue& subject,
    std::optional<std::uint64_t> revision, const std::optional<std::string>& etag);

}  // namespace korvel::server::wevra
