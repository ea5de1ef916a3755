/*
 * Turns PEM text into X.509 trust anchors and builds the OpenSSL store that certificates are
 * verified against. The built-in roots are kept as pieces of text, joined on first use and then
 * parsed; a file named at build time can add more.
 */
#include "korvel/base/crypto/trust_anchors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>

namespace korvel::base::crypto {

namespace detail {
extern const std::span<const std::string_view> built_in_roots_pem_pieces;
}

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

std::string_view built_in_root_certificates() {
  // Joined once and kept for the life of the program, so the returned view stays valid.
  static const std::string joined = [] {
    std::string all;
    for (const std::string_view piece : detail::built_in_roots_pem_pieces)
      all += piece;
    return all;
  }();
  return joined;
}

TrustAnchors parse_trust_anchors(std::string_view pem) {
  TrustAnchors anchors;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return anchors;
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    // A null result ends the list, whether the text has run out or a block cannot be read;
    // certificates read before it are kept.
    if (certificate == nullptr) break;
    anchors.emplace_back(certificate, X509Free{});
  }
  // Reaching the end of the text also leaves an error in OpenSSL's queue, where a later, unrelated
  // call could mistake it for its own.
  ERR_clear_error();
  return anchors;
}

TrustAnchors built_in_trust_anchors() {
  TrustAnchors anchors = parse_trust_anchors(built_in_root_certificates());
  constexpr std::string_view test_file = KORVEL_TEST_TRUST_ANCHORS_FILE;
  if (!test_file.empty()) {
    std::ifstream in{std::string(test_file), std::ios::binary};
    // A file that cannot be opened reads as empty text and adds no anchors.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (auto& anchor : parse_trust_anchors(text))
      anchors.push_back(std::move(anchor));
  }
  return anchors;
}

Result<X509StorePtr> make_verifier_store(const TrustAnchors& anchors) {
  if (anchors.empty()) return fail("TRUST_ANCHORS_UNAVAILABLE");
  X509StorePtr store(X509_STORE_new());
  if (!store) return fail("TRUST_ANCHORS_UNAVAILABLE");
  // The store takes its own reference to each certificate, so the anchors may be released
  // afterwards.
  for (const auto& anchor : anchors) {
    // A root listed twice is the same anchor.
    if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) ERR_clear_error();
  }
  return store;
}

}  // namespace korvel::base::crypto
