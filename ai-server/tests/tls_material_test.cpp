// The certificate material before it is served: the capped file read (sizes at both sides of
// the limit, what is not a regular file), the operator's files as one `Material`, the trust
// check of a chain for a domain (certificates made here with OpenSSL under a test authority,
// and the built-in roots alone), the fingerprint, and the TLS server configuration's refusal
// of a key that is not the certificate's.
#include "korvel/server/tls/material.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/crypto/trust_anchors.hpp"
#include "korvel/base/http/tls_server.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::tls {
namespace {

namespace fs = std::filesystem;
using base::crypto::X509Ptr;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

KeyPtr new_key() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kDay = 86400;

struct Made {
  std::string pem;
  X509Ptr certificate;
};

struct Leaf {
  std::vector<std::string> names;  // DNS names
  std::int64_t not_before = now_seconds() - kDay;
  std::int64_t not_after = now_seconds() + 30 * kDay;
  bool server_auth = true;
};

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

std::string pem_of(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A certificate for `key` signed by `issuer` (itself when none): an authority, or a leaf.
Made certify(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
             const std::optional<Leaf>& leaf) {
  static long serial = 1;
  X509Ptr certificate(X509_new());
  X509* c = certificate.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  const std::int64_t not_before = leaf ? leaf->not_before : now_seconds() - kDay;
  const std::int64_t not_after = leaf ? leaf->not_after : now_seconds() + 365 * kDay;
  ASN1_TIME_set(X509_getm_notBefore(c), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(not_after));
  X509_set_pubkey(c, key);
  X509* signer = issuer ? issuer : c;
  if (leaf) {
    std::string names;
    for (const auto& dns : leaf->names)
      names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    if (!names.empty()) add_extension(c, signer, NID_subject_alt_name, names.c_str());
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_ext_key_usage, leaf->server_auth ? "serverAuth" : "clientAuth");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(c, signer, NID_subject_key_identifier, "hash");
  }
  X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
  std::string text = pem_of(c);
  return Made{std::move(text), std::move(certificate)};
}

// A test authority and leaves it signs.
class Authority {
 public:
  Authority()
      : key_(new_key()), made_(certify(key_.get(), "test authority", nullptr, nullptr, {})) {
    anchors_.push_back(std::shared_ptr<X509>(X509_dup(made_.certificate.get()), X509_free));
  }

  const base::crypto::TrustAnchors& anchors() const { return anchors_; }
  X509* certificate() const { return made_.certificate.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  // The PEM of a leaf for `leaf` over `key` (a new key when none).
  std::string leaf(const Leaf& leaf, EVP_PKEY* key = nullptr) const {
    KeyPtr own;
    if (key == nullptr) {
      own = new_key();
      key = own.get();
    }
    return certify(key, leaf.names.empty() ? "test.example" : leaf.names.front(), certificate(),
                   key_.get(), leaf)
        .pem;
  }

 private:
  KeyPtr key_;
  Made made_;
  base::crypto::TrustAnchors anchors_;
};

const Authority& authority() {
  static const Authority made;
  return made;
}

base::Error error_of(const base::Result<Validity>& result) {
  return result ? base::Error{"(verified)", 0} : result.error();
}

TEST(CheckCertificateMaterial, VerifiesTheChainForTheDomainAgainstTheAnchorsAlone) {
  const Authority& ca = authority();
  const auto anchors = ca.anchors();
  const std::int64_t now = now_seconds();
  const base::Error untrusted{"CERTIFICATE_NOT_PUBLICLY_TRUSTED", 400};
  const base::Error verified{"(verified)", 0};
  const KeyPtr own = new_key();
  const std::string self_signed =
      certify(own.get(), "test.example", nullptr, nullptr, Leaf{{"test.example"}}).pem;
  Authority other;

  struct Case {
    const char* name;
    std::string chain;
    std::string domain;
    base::Error expected;
  };
  const Case cases[] = {
      {"a leaf for the domain", ca.leaf({{"test.example"}}), "test.example", verified},
      {"one of several names", ca.leaf({{"a.example", "test.example"}}), "test.example", verified},
      {"a wildcard one label deeper", ca.leaf({{"*.test.example"}}), "ai.test.example", verified},
      {"a wildcard two labels deeper", ca.leaf({{"*.test.example"}}), "a.ai.test.example",
       untrusted},
      {"a wildcard for the name itself", ca.leaf({{"*.test.example"}}), "test.example", untrusted},
      // No wildcard directly under a single label.
      {"a wildcard under one label", ca.leaf({{"*.example"}}), "test.example", untrusted},
      {"another name", ca.leaf({{"other.example"}}), "test.example", untrusted},
      // The common name is never a fallback for missing alternative names.
      {"the name only as common name", ca.leaf({{}}), "test.example", untrusted},
      {"expired", ca.leaf({{"test.example"}, now - 30 * kDay, now - kDay}), "test.example",
       untrusted},
      {"not yet valid", ca.leaf({{"test.example"}, now + kDay, now + 30 * kDay}), "test.example",
       untrusted},
      {"not for server authentication", ca.leaf({{"test.example"}, now - kDay, now + kDay, false}),
       "test.example", untrusted},
      {"self-signed", self_signed, "test.example", untrusted},
      {"another authority", other.leaf({{"test.example"}}), "test.example", untrusted},
      // A key in the same file is skipped, before or after the certificate.
      {"with its key", pem_of(own.get()) + ca.leaf({{"test.example"}}) + pem_of(own.get()),
       "test.example", verified},
      {"no certificate block", pem_of(own.get()), "test.example", {"INVALID_CERTIFICATE", 400}},
      {"empty", "", "test.example", {"INVALID_CERTIFICATE", 400}},
      {"garbled block",
       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
       "test.example",
       {"INVALID_CERTIFICATE", 400}},
      {"a good block then a broken one",
       ca.leaf({{"test.example"}}) +
           "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n",
       "test.example",
       {"INVALID_CERTIFICATE", 400}},
      {"a domain with a space",
       ca.leaf({{"test.example"}}),
       "test example",
       {"INVALID_DOMAIN", 400}},
      {"an empty domain", ca.leaf({{"test.example"}}), "", {"INVALID_DOMAIN", 400}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(check_certificate_material(c.chain, c.domain, anchors)), c.expected)
        << c.name;

  // The built-in roots alone trust neither the test authority nor a self-signed leaf.
  const auto roots = base::crypto::parse_trust_anchors(base::crypto::built_in_root_certificates());
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(
      error_of(check_certificate_material(ca.leaf({{"test.example"}}), "test.example", roots)),
      untrusted);
  EXPECT_EQ(error_of(check_certificate_material(self_signed, "test.example", roots)), untrusted);
  // No anchors: no verifier.
  EXPECT_EQ(error_of(check_certificate_material(ca.leaf({{"test.example"}}), "test.example", {})),
            (base::Error{"INVALID_CERTIFICATE", 400}));
}

TEST(CheckCertificateMaterial, GivesTheLeafsValidityClampedAtZero) {
  const Authority& ca = authority();
  const std::int64_t now = now_seconds();
  const auto valid = check_certificate_material(ca.leaf({{"test.example"}, now - 100, now + 1000}),
                                                "test.example", ca.anchors());
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(*valid, (Validity{static_cast<std::uint64_t>(now - 100),
                              static_cast<std::uint64_t>(now + 1000)}));
  const auto early = check_certificate_material(ca.leaf({{"test.example"}, -1000, now + 1000}),
                                                "test.example", ca.anchors());
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->not_before, 0u);
}

TEST(ReadTlsFile, TakesRegularFilesUpToOneMebibyte) {
  testing::TempFolder dir;
  const fs::path exact = dir.path() / "exact.pem";
  const fs::path over = dir.path() / "over.pem";
  testing::write_file(exact, std::string(tls_file_limit, 'a'));
  testing::write_file(over, std::string(tls_file_limit + 1, 'a'));
  testing::write_file(dir.path() / "empty.pem", "");
  fs::create_symlink(exact, dir.path() / "link.pem");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.pem").c_str(), 0600), 0);

  const base::Error unavailable{"TLS_FILE_UNAVAILABLE", 400};
  struct Case {
    std::string path;
    std::optional<std::size_t> size;  // read: its size
    base::Error refusal;
  };
  const Case cases[] = {
      {exact.string(), tls_file_limit, {}},
      {(dir.path() / "link.pem").string(), tls_file_limit, {}},
      {(dir.path() / "empty.pem").string(), 0, {}},
      {over.string(), std::nullopt, {"TLS_FILE_TOO_LARGE", 400}},
      {(dir.path() / "missing.pem").string(), std::nullopt, unavailable},
      {dir.path().string(), std::nullopt, unavailable},
      // Opened without waiting for a writer, then refused.
      {(dir.path() / "fifo.pem").string(), std::nullopt, unavailable},
      {exact.string() + std::string(1, '\0') + "x", std::nullopt, unavailable},
      {"", std::nullopt, unavailable},
  };
  for (const Case& c : cases) {
    const auto read = read_tls_file(c.path);
    if (c.size) {
      ASSERT_TRUE(read.has_value()) << c.path << " " << read.error().code;
      EXPECT_EQ(read->size(), *c.size) << c.path;
    } else {
      ASSERT_FALSE(read.has_value()) << c.path;
      EXPECT_EQ(read.error(), c.refusal) << c.path;
    }
  }
}

TEST(LoadExternalCertificate, ReadsCertificateChainAndKeyInOrder) {
  testing::TempFolder dir;
  const auto file = [&](const char* name, const std::string& bytes) {
    testing::write_file(dir.path() / name, bytes);
    return (dir.path() / name).string();
  };
  const std::string cert = file("cert.pem", "CERT");
  const std::string chain = file("chain.pem", "CHAIN\n");
  const std::string key = file("key.pem", "KEY");
  const std::string latin1 = file("latin1.pem", "caf\xe9");
  const std::string missing = (dir.path() / "missing.pem").string();

  const auto config = [](std::optional<std::string> c, std::optional<std::string> ch,
                         std::optional<std::string> k) {
    TlsConfig out;
    out.mode = base::json::OpenEnum<TlsMode>::from_text("external");
    out.domain = "test.example";
    out.certificate_file = std::move(c);
    out.chain_file = std::move(ch);
    out.key_file = std::move(k);
    return out;
  };
  const auto loaded = load_external_certificate(config(cert, chain, key));
  ASSERT_TRUE(loaded.has_value());
  // One line feed between certificate and chain, even when the certificate ends with one.
  EXPECT_EQ(loaded->certificate, "CERT\nCHAIN\n");
  EXPECT_EQ(loaded->key, "KEY");
  EXPECT_EQ(load_external_certificate(config(chain, chain, key))->certificate, "CHAIN\n\nCHAIN\n");

  const base::Error required{"TLS_CONFIGURATION_REQUIRED", 400};
  const base::Error unavailable{"TLS_FILE_UNAVAILABLE", 400};
  struct Case {
    const char* name;
    TlsConfig config;
    base::Error expected;
  };
  const Case cases[] = {
      {"no certificate path", config(std::nullopt, chain, key), required},
      // The certificate is read before the key path is looked at.
      {"missing certificate, no key path", config(missing, std::nullopt, std::nullopt),
       unavailable},
      {"missing chain, no key path", config(cert, missing, std::nullopt), unavailable},
      {"no key path", config(cert, chain, std::nullopt), required},
      {"missing key", config(cert, std::nullopt, missing), unavailable},
      {"certificate not UTF-8", config(latin1, std::nullopt, latin1), {"INVALID_CERTIFICATE", 400}},
      {"chain not UTF-8", config(cert, latin1, key), {"INVALID_CERTIFICATE", 400}},
      {"key not UTF-8", config(cert, std::nullopt, latin1), {"TLS_KEY_INVALID", 400}},
  };
  for (const Case& c : cases) {
    const auto result = load_external_certificate(c.config);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST(MaterialFingerprint, TellsEveryDifferenceOfCertificateOrKey) {
  const std::string base = material_fingerprint({"CERT", "KEY"});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(material_fingerprint({"CERT", "KEY"}), base);
  EXPECT_NE(material_fingerprint({"CERT", "KEY2"}), base);
  EXPECT_NE(material_fingerprint({"CERT2", "KEY"}), base);
  // The same characters split at another place.
  EXPECT_NE(material_fingerprint({"CERTK", "EY"}), base);
}

TEST(TlsServerContext, RefusesAKeyThatIsNotTheCertificatesWithoutItsText) {
  const Authority& ca = authority();
  const KeyPtr key = new_key();
  const std::string leaf = ca.leaf({{"test.example"}}, key.get());
  const std::string key_pem = pem_of(key.get());
  ASSERT_TRUE(base::http::make_tls_server_context(leaf, key_pem).has_value());

  const KeyPtr other = new_key();
  std::string encrypted;
  {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    static const char pass[] = "pass phrase";
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), pass, sizeof pass - 1,
                                  nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    encrypted.assign(data, static_cast<std::size_t>(size));
  }
  const base::Error mismatch{"CERTIFICATE_KEY_MISMATCH", 400};
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
  };
  const Case cases[] = {
      {"another key", leaf, pem_of(other.get())},
      {"an encrypted key", leaf, encrypted},
      {"no key", leaf, ""},
      {"the key twice, no certificate", key_pem, key_pem},
      {"garbled key", leaf, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    const auto made = base::http::make_tls_server_context(c.chain, c.key);
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error(), mismatch) << c.name;
  }
}

}  // namespace
}  // namespace korvel::server::tls
