// The certificates a verifier of TLS server certificates trusts: the built-in roots (the
// Mozilla roots for server authentication, generated into the program from Debian's
// ca-certificates bundle) and, in a test build only, the anchors of the file the build names
// (KORVEL_TEST_TRUST_ANCHORS_FILE), read again each time. The system's trust store is never
// consulted.
//
// Every function may be called from any thread; the anchors and stores they give are owned by
// the caller.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "korvel/base/error.hpp"

namespace korvel::base::crypto {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

using TrustAnchors = std::vector<std::shared_ptr<X509>>;

// The PEM text of the built-in roots.
std::string_view built_in_root_certificates();

// The certificates of a PEM text; blocks with other labels are skipped, a malformed
// certificate block is left out.
TrustAnchors parse_trust_anchors(std::string_view pem);

// The built-in roots, and in a test build the certificates of the test anchors file (none
// when that file is missing).
TrustAnchors built_in_trust_anchors();

// A verifier store over exactly `anchors`; "TRUST_ANCHORS_UNAVAILABLE" when there are none or
// the store cannot be made.
Result<X509StorePtr> make_verifier_store(const TrustAnchors& anchors);

}  // namespace korvel::base::crypto
