// The maker's signed manifests and the documents they list. A catalog entry points to its
// manifest by a reference ("url", "sha256", "signatureAlgorithm", "keyId", and an inline
// "signature" or a "signatureUrl"); the manifest is accepted only when its bytes match the
// digest and the Ed25519 signature of the built-in key verifies over them. A listed document
// is accepted only at its listed size and digest. Nothing is kept between calls.
//
// Codes besides the service client's: "INVALID_WEVRA_PUBLIC_KEY" (503),
// "MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED", "MANIFEST_SIGNING_KEY_UNTRUSTED",
// "MANIFEST_SIGNATURE_MISSING", "MANIFEST_SIGNATURE_INVALID", "MANIFEST_INTEGRITY_FAILED"
// (all 400) and "INVALID_WEVRA_CATALOG" (503).
//
// Coroutines on the caller's executor; any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/url.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::wevra {

// The signature object first (inline or fetched), then the manifest; its digest is compared
// before the signature is verified, and only a verified manifest is parsed.
boost::asio::awaitable<base::Result<base::json::JsonValue>> verify_manifest_signature(
    const Service& service, const base::json::JsonValue& reference);

// A file the verified manifest lists, resolved against the manifest's folder `base`; a listed
// size over 1 MiB is refused before any request.
boost::asio::awaitable<base::Result<base::json::JsonValue>> fetch_manifest_document(
    const Service& service, const base::Url& base, const catalog::Artifact& listed);

// The folder of a manifest URL: the URL resolved against "./".
base::Result<base::Url> manifest_folder(std::string_view manifest_url);

}  // namespace korvel::server::wevra
