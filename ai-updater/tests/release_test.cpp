// Release versions and their order, the manifest contract, and the proof of a signed
// manifest with keys and signatures that Debian's minisign makes at test time.
#include "korvel/updater/release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::updater {
namespace {

using base::crypto::base64_encode;
using korvel::testing::read_file;
using korvel::testing::run_program;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// An empty text stands for success and an error gives its code, so a table row can hold its
// expected outcome as one string and a single EXPECT_EQ covers both results.
std::string code_of(const Checked<void>& result) {
  return result ? "" : result.error();
}
template <class T>
std::string code_of(const Checked<T>& result) {
  return result ? "" : result.error();
}

// The refused texts are near misses of a good version: a leading "v" or space, two numbers, a zero
// before a digit, and characters that would mean something in a path or URL. The last two rows fix
// the length limit: "1.0.0-" is 6 bytes, so 90 letters make 96 and pass, while 91 make 97 and
// fail.
TEST(ReleaseVersion, TextsAcceptedAndRefused) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.0.4", true},
      {"1.0.5-rc.1+build.7", true},
      {"v1.0.4", false},
      {" 1.0.4", false},
      {"1.0", false},
      {"1.02.3", false},
      {"1.0.4/x", false},
      {"1.0.4%2f", false},
      {"1.0.4?x", false},
      {"1.0.4#x", false},
      {"1.0.4\\x", false},
      {"1.0.4\n", false},
      {"1.0.0-" + std::string(90, 'a'), true},  // 96 bytes
      {"1.0.0-" + std::string(91, 'a'), false},
  };
  for (const auto& [text, accepted] : cases) {
    const auto parsed = parse_release_version(text);
    EXPECT_EQ(parsed.has_value(), accepted) << text;
    if (!accepted) {
      // The code is checked as well as the refusal, since a bare failure could come from some
      // other error.
      EXPECT_EQ(code_of(parsed), "UPDATE_VERSION_INVALID") << text;
    }
  }
}

// Numeric parts rank as numbers (2 before 10, 1.0.5-rc.1 before 1.0.10) and below words, and a
// pre-release ranks below its release. The text after "+" counts here, unlike in Semantic
// Versioning precedence: 1.0.4 is below 1.0.4+1. Where numbers are equal, the longer spelling
// ranks higher, so +2 comes before +02, and +02 before +10.
TEST(ReleaseVersion, OrderAscending) {
  // Each ranks strictly below the next.
  const std::vector<std::string> ascending = {
      "1.0.0-2",    "1.0.0-10", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta", "1.0.0",
      "1.0.4-rc.1", "1.0.4",    "1.0.4+1",     "1.0.4+2",       "1.0.4+02",   "1.0.4+10",
      "1.0.4+10.a", "1.0.4+a",  "1.0.4+b",     "1.0.5-rc.1",    "1.0.10",
  };
  // Neighbours are compared in both directions, 16 pairs from 17 texts. A new text must therefore
  // go exactly at its rank, or two pairs change meaning.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = parse_release_version(ascending[i]);
    const auto b = parse_release_version(ascending[i + 1]);
    // Stops the test before a and b are dereferenced if a text in the list does not parse.
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare_release_versions(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_release_versions(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_TRUE(compare_release_versions(*a, *a) == 0) << ascending[i];
  }
}

// The common starting point for the tests, which copy it and change single fields. The signature
// is left unset: a test that goes through validate_release, verify_manifest or verify_package
// fills it in first.
Release good_release() {
  Release release;
  release.schema_version = 1;
  release.product = "AI-Server";
  release.version = "1.0.5";
  release.channel = "stable";
  release.target = std::string(linux_target);
  // Has to agree with the target: EachRuleAtItsEdges expects a refusal when this field alone
  // becomes "nsis".
  release.package_format = "deb";
  // ManifestProof searches the JSON for this exact number, so a change here must be made there
  // too.
  release.size = 1024;
  release.sha256 = std::string(64, 'a');
  // The upper edge of the accepted range: the contract test accepts 1 and refuses 0 and 3.
  release.minimum_updater_protocol = 2;
  release.configuration_schema = 1;
  release.rollback_compatible = true;
  return release;
}

// Each row holds the offered version, the installed version, the channel and the expected code. An
// equal version counts as a downgrade, and so does a pre-release on stable even when its numbers
// are higher. 1.0.4+2 over 1.0.4+1 is an upgrade because build texts take part in the order.
TEST(ReleaseUpgrade, NewerOnlyAndNoPrereleaseOnStable) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"1.0.5", "1.0.4", "stable", ""},
      {"1.0.4", "1.0.4", "stable", "UPDATE_DOWNGRADE_REFUSED"},
      {"1.0.3", "1.0.4", "stable", "UPDATE_DOWNGRADE_REFUSED"},
      {"1.1.0-rc.1", "1.0.4", "stable", "UPDATE_DOWNGRADE_REFUSED"},
      {"1.1.0-rc.1", "1.0.4", "development", ""},
      {"1.0.4+2", "1.0.4+1", "stable", ""},
      {"1.0.5", "1.0.4", "beta", "UPDATE_CHANNEL_INVALID"},
      {"1.0.5", "one", "stable", "UPDATE_VERSION_INVALID"},
  };
  for (const auto& [offered, installed, channel, code] : cases) {
    Release release = good_release();
    release.version = offered;
    // The channel under test is the argument. The release's own channel stays "stable" in each
    // row, even in the one where "development" lets the pre-release through.
    EXPECT_EQ(code_of(check_release_upgrade(release, installed, channel)), code)
        << offered << " over " << installed << " on " << channel;
  }
}

// A key pair made by minisign, and manifests signed with it.
class Signer {
 public:
  // The name keeps key pairs apart, so two signers can share a folder. The folder is held by
  // reference and must outlive the signer, so tests declare it first.
  explicit Signer(const TempFolder& folder, std::string name = "release") : folder_(folder) {
    pub_ = folder / (name + ".pub");
    key_ = folder / (name + ".key");
    // -W makes a secret key without a password, so neither this run nor a later signing stops to
    // ask for one; -f lets it write over existing key files.
    const auto run =
        run_program(KORVEL_MINISIGN, {"-G", "-W", "-f", "-p", pub_.string(), "-s", key_.string()});
    if (run.exit_code != 0) throw std::runtime_error("minisign -G: " + run.err);
  }
  // The key in the built-in form: base64 of the public-key file and a line feed.
  std::string key_text() const { return base64_encode(read_file(pub_)) + "\n"; }
  // Goes through the same parser that ReleaseKey tests, so each proof below starts from the text
  // form of the key.
  base::crypto::MinisignPublicKey key() const { return *parse_release_public_key(key_text()); }

  // The signature text (base64 of the signature file) of `bytes`.
  std::string sign(const std::string& bytes, std::vector<std::string> extra = {}) const {
    // Each call reuses the names "signed" and "signed.minisig", also across signers in one folder.
    // Earlier results stay good because the signature is returned as text, but calls must not
    // overlap.
    const auto file = folder_ / "signed";
    write_file(file, bytes);
    std::vector<std::string> arguments{"-S",
                                       "-s",
                                       key_.string(),
                                       "-m",
                                       file.string(),
                                       "-x",
                                       (folder_ / "signed.minisig").string()};
    // Extra options reach minisign unchanged; the tests pass "-l" to get a legacy signature.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto run = run_program(KORVEL_MINISIGN, arguments);
    if (run.exit_code != 0) throw std::runtime_error("minisign -S: " + run.err);
    return base64_encode(read_file(folder_ / "signed.minisig"));
  }

 private:
  const TempFolder& folder_;
  std::filesystem::path pub_;
  std::filesystem::path key_;
};

// The compact form matters: ManifestProof edits this text by position and by exact substring,
// which added spaces or a final line feed would upset.
std::string manifest_json(const Release& release) {
  return base::json::write_json_compact(release);
}

TEST(ReleaseKey, BuiltInFormAndRefusals) {
  TempFolder folder;
  Signer signer(folder);
  EXPECT_TRUE(parse_release_public_key(signer.key_text()));
  // minisign writes the key id in the comment without leading zeros, so an id that starts with
  // zero nibbles gives a shorter file: 153 characters, 149 about once in sixteen keys.
  const std::size_t size = signer.key_text().size();
  // With a sixteen-digit id the file has 113 bytes, which become 152 base64 characters, and the
  // line feed makes 153. Base64 comes in groups of four, so the line feed leaves the remainder of
  // 1.
  EXPECT_TRUE(size <= 153U && size >= 141U && size % 4 == 1) << size;
  // A key whose id has a single digit left in its comment still reads.
  const std::string file = read_file(folder / "release.pub");
  // Swaps the first line and keeps the key line as it was. The key must still parse although its
  // comment now names another id.
  const std::string short_id =
      "untrusted comment: minisign public key 53C" + file.substr(file.find('\n'));
  EXPECT_TRUE(parse_release_public_key(base64_encode(short_id) + "\n"));
  EXPECT_EQ(code_of(parse_release_public_key("")), "UPDATE_KEY_INVALID");
  // Sound base64 with a comment line, so the refusal has to come from the key line.
  EXPECT_EQ(code_of(parse_release_public_key(base64_encode("untrusted comment: x\nnot a key\n"))),
            "UPDATE_KEY_INVALID");
  // Dropping the first character leaves the base64 one short of a multiple of four, for example
  // 151 instead of 152.
  EXPECT_EQ(code_of(parse_release_public_key(signer.key_text().substr(1))), "UPDATE_KEY_INVALID");
}

TEST(ReleaseSignature, LimitAndWhiteSpace) {
  TempFolder folder;
  Signer signer(folder);
  const std::string text = signer.sign("bytes");
  EXPECT_TRUE(parse_release_signature(text));
  // White space around the text is accepted here, whereas ManifestProof expects a manifest with a
  // trailing line feed to be refused.
  EXPECT_TRUE(parse_release_signature(" " + text + "\n"));
  // Padding with white space to the limit still reads; one byte more does not.
  const std::string at_limit = text + std::string(signature_text_limit - text.size(), ' ');
  EXPECT_TRUE(parse_release_signature(at_limit));
  EXPECT_EQ(code_of(parse_release_signature(at_limit + " ")), "UPDATE_SIGNATURE_INVALID");
  EXPECT_EQ(code_of(parse_release_signature(base64_encode("not a signature"))),
            "UPDATE_SIGNATURE_INVALID");
  // Dividing by 8 and multiplying by 4 cuts near the middle on a group boundary: 404 characters
  // give 200. The rest is still well-formed base64, so the refusal comes from the incomplete
  // signature inside.
  EXPECT_EQ(code_of(parse_release_signature(text.substr(0, text.size() / 8 * 4))),
            "UPDATE_SIGNATURE_INVALID");
}

TEST(ReleaseContract, EachRuleAtItsEdges) {
  TempFolder folder;
  Signer signer(folder);
  // A real signature, but of bytes unrelated to the release's size and digest. The "valid" row
  // passes with it, so validate_release does not tie the signature to a package.
  const std::string package_signature = signer.sign("package");
  using Change = std::function<void(Release&)>;
  // Each row changes a valid release just enough to reach one rule. The largest size, 262144000,
  // is 250 MiB, and one byte more is refused.
  const std::vector<std::tuple<std::string, Change, std::string>> cases = {
      {"valid", [](Release&) {}, ""},
      {"largest size", [](Release& r) { r.size = 262144000; }, ""},
      {"size 0", [](Release& r) { r.size = 0; }, "UPDATE_RELEASE_INVALID"},
      {"size above", [](Release& r) { r.size = 262144001; }, "UPDATE_RELEASE_INVALID"},
      {"upper-case digest", [](Release& r) { r.sha256 = std::string(64, 'A'); },
       "UPDATE_RELEASE_INVALID"},
      {"short digest", [](Release& r) { r.sha256 = std::string(63, 'a'); },
       "UPDATE_RELEASE_INVALID"},
      {"long digest", [](Release& r) { r.sha256 = std::string(65, 'a'); },
       "UPDATE_RELEASE_INVALID"},
      {"protocol 0", [](Release& r) { r.minimum_updater_protocol = 0; }, "UPDATE_RELEASE_INVALID"},
      {"protocol 1", [](Release& r) { r.minimum_updater_protocol = 1; }, ""},
      {"protocol 3", [](Release& r) { r.minimum_updater_protocol = 3; }, "UPDATE_RELEASE_INVALID"},
      {"schema 2", [](Release& r) { r.schema_version = 2; }, "UPDATE_RELEASE_INVALID"},
      {"product", [](Release& r) { r.product = "AI-Chat"; }, "UPDATE_RELEASE_INVALID"},
      {"configuration schema", [](Release& r) { r.configuration_schema = 0; },
       "UPDATE_RELEASE_INVALID"},
      {"not rollback compatible", [](Release& r) { r.rollback_compatible = false; },
       "UPDATE_RELEASE_INVALID"},
      {"windows target, linux expected",
       [](Release& r) {
         // Target and format change together so that the release agrees with itself, and the
         // refusal comes from the Linux target the caller expects. An unknown target gets a
         // different code.
         r.target = std::string(windows_target);
         r.package_format = "nsis";
       },
       "UPDATE_RELEASE_INVALID"},
      {"unknown target", [](Release& r) { r.target = "linux-x86_64"; }, "UPDATE_TARGET_INVALID"},
      {"format of the other target", [](Release& r) { r.package_format = "nsis"; },
       "UPDATE_RELEASE_INVALID"},
      {"channel", [](Release& r) { r.channel = "beta"; }, "UPDATE_CHANNEL_INVALID"},
      {"pre-release on stable", [](Release& r) { r.version = "1.1.0-rc.1"; },
       "UPDATE_RELEASE_INVALID"},
      {"pre-release on development",
       [](Release& r) {
         // The version is the one refused on stable in the row above; with the channel changed
         // too, it passes.
         r.version = "1.1.0-rc.1";
         r.channel = "development";
       },
       ""},
      {"version", [](Release& r) { r.version = "1.0"; }, "UPDATE_VERSION_INVALID"},
      {"package signature", [](Release& r) { r.signature = "x"; }, "UPDATE_SIGNATURE_INVALID"},
  };
  for (const auto& [name, change, code] : cases) {
    Release release = good_release();
    // Set before the change runs, because the "package signature" row overwrites it.
    release.signature = package_signature;
    change(release);
    EXPECT_EQ(code_of(validate_release(release, linux_target)), code) << name;
  }
}

TEST(ManifestProof, SignedManifestsAndTheirFaults) {
  TempFolder folder;
  Signer signer(folder);
  Signer other(folder, "other");
  Release release = good_release();
  release.signature = signer.sign("package");
  const std::string json = manifest_json(release);
  // The signature covers the raw bytes, not their base64 text. Faulty bytes passed through here
  // are properly signed, so a refusal must come from reading them.
  const auto signed_by = [&](const std::string& bytes, std::vector<std::string> extra = {}) {
    return SignedRelease{base64_encode(bytes), signer.sign(bytes, std::move(extra))};
  };

  const auto verified = verify_manifest(signed_by(json), signer.key(), linux_target);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, release);

  std::string extra_key = json;
  // Goes in before the closing brace, the last character of the compact JSON.
  extra_key.insert(extra_key.size() - 1, ",\"notes\":\"x\"");
  std::string repeated = json;
  // Goes in after the opening brace, so "size" appears as 1 and later as 1024. The manifest must
  // be refused, not settled in favour of either value.
  repeated.insert(1, "\"size\":1,");
  std::string float_size = json;
  // The 11 characters replaced are "size":1024 with its quotes.
  float_size.replace(float_size.find("\"size\":1024"), 11, "\"size\":1.0");

  SignedRelease trailing_line = signed_by(json);
  // Added to the base64 text, not to the JSON, so the signed bytes are unchanged and the expected
  // code is about the manifest.
  trailing_line.manifest += "\n";
  SignedRelease other_key = signed_by(json);
  other_key.signature = other.sign(json);
  SignedRelease tampered = signed_by(json);
  // The extra space leaves the JSON valid, so the signature alone can tell the difference.
  tampered.manifest = base64_encode(json + " ");

  const std::vector<std::tuple<std::string, SignedRelease, std::string>> cases = {
      {"legacy signature", signed_by(json, {"-l"}), "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"other key", other_key, "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"tampered bytes", tampered, "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"trailing line feed", trailing_line, "UPDATE_MANIFEST_INVALID"},
      {"not base64", SignedRelease{"%%%%", signer.sign(json)}, "UPDATE_MANIFEST_INVALID"},
      {"unreadable signature", SignedRelease{base64_encode(json), "AAAA"},
       "UPDATE_SIGNATURE_INVALID"},
      {"thirteenth key", signed_by(extra_key), "UPDATE_MANIFEST_INVALID"},
      {"repeated key", signed_by(repeated), "UPDATE_MANIFEST_INVALID"},
      {"size as 1.0", signed_by(float_size), "UPDATE_MANIFEST_INVALID"},
      {"not JSON", signed_by("{"), "UPDATE_MANIFEST_INVALID"},
  };
  // The codes also show the order of checks: altered bytes fail on the signature, while "{" signed
  // with the right key gets past it and fails as a manifest.
  for (const auto& [name, document, code] : cases)
    EXPECT_EQ(code_of(verify_manifest(document, signer.key(), linux_target)), code) << name;

  // At the limit a properly signed manifest is proved; at the next size base64 can take it is
  // refused for its size alone, though its signature would verify.
  std::string padded = json + std::string(manifest_text_limit / 4 * 3 - json.size(), ' ');
  // Three bytes make four characters, so limit / 4 * 3 bytes fill the limit exactly: a limit of
  // 400 would take 300 bytes. The spaces after the JSON do no harm because they are signed with
  // it.
  const auto at_limit_signed = verify_manifest(signed_by(padded), signer.key(), linux_target);
  ASSERT_TRUE(at_limit_signed) << at_limit_signed.error();
  EXPECT_EQ(signed_by(padded).manifest.size(), manifest_text_limit);
  // One byte more starts a new group, so the text grows by four characters.
  padded += ' ';
  EXPECT_EQ(code_of(verify_manifest(signed_by(padded), signer.key(), linux_target)),
            "UPDATE_MANIFEST_TOO_LARGE");

  // The size limit is on the text and comes before anything else.
  const std::string at_limit(manifest_text_limit, 'A');
  // Expects some other refusal, since neither text is usable; what matters is that the limit
  // itself is not too large.
  EXPECT_NE(code_of(verify_manifest({at_limit, "x"}, signer.key(), linux_target)),
            "UPDATE_MANIFEST_TOO_LARGE");
  EXPECT_EQ(code_of(verify_manifest({at_limit + "A", "x"}, signer.key(), linux_target)),
            "UPDATE_MANIFEST_TOO_LARGE");
}

// Packages proved in one pass against fixtures that minisign signs at test time.
TEST(PackageProof, SignedPackagesAndTheirFaults) {
  TempFolder folder;
  Signer signer(folder);
  Signer other(folder, "other");
  // More than one 64 KiB block, and not a whole number of them.
  std::string content;
  // The numbers keep changing, so the blocks differ from one another. The loop stops at 200000
  // bytes or slightly above: three blocks of 65536 make 196608, and the rest is a partial fourth.
  for (std::size_t k = 0; content.size() < 200000; ++k)
    content += std::to_string(k * 2654435761u) + ",";
  const auto package = folder / "package.deb";
  write_file(package, content);
  Release release = good_release();
  release.size = content.size();
  release.sha256 = base::crypto::sha256_hex(content);
  release.signature = signer.sign(content);

  // Size, digest and signature all agree here. Without this pass, the refusals below would prove
  // nothing.
  ASSERT_EQ(code_of(verify_package(package, release, signer.key())), "");

  write_file(folder / "longer.deb", content + "x");
  write_file(folder / "truncated.deb", content.substr(0, content.size() - 1));
  write_file(folder / "linked.deb", content);
  // Both names now have a link count of two. A separate copy is used so that package.deb keeps a
  // single link and stays acceptable for the other rows.
  std::filesystem::create_hard_link(folder / "linked.deb", folder / "linked-too.deb");
  // Points at the good package, so the link itself is the one reason left to refuse it.
  std::filesystem::create_symlink(package, folder / "symlink.deb");
  // Changes a copy, so the rows do not affect each other or the good release.
  const auto with = [&](auto change) {
    Release changed = release;
    change(changed);
    return changed;
  };
  // Signs the shortened bytes so that this row gets past the signature and reaches the size check.
  // With the original signature the same file fails earlier, under another code.
  const std::string truncated_signature = signer.sign(content.substr(0, content.size() - 1));
  const std::vector<std::tuple<std::string, std::filesystem::path, Release, std::string>> cases = {
      {"one byte long", folder / "longer.deb", release, "UPDATE_PACKAGE_INTEGRITY"},
      {"truncated: the signature fails first", folder / "truncated.deb", release,
       "UPDATE_SIGNATURE_INVALID"},
      {"shorter than its size", folder / "truncated.deb",
       with([&](Release& r) { r.signature = truncated_signature; }), "UPDATE_PACKAGE_INTEGRITY"},
      {"another digest", package,
       with([](Release& r) { r.sha256 = base::crypto::sha256_hex("other"); }),
       "UPDATE_PACKAGE_INTEGRITY"},
      {"signed by another key", package,
       with([&](Release& r) { r.signature = other.sign(content); }), "UPDATE_SIGNATURE_INVALID"},
      {"a legacy signature", package,
       with([&](Release& r) { r.signature = signer.sign(content, {"-l"}); }),
       "UPDATE_SIGNATURE_INVALID"},
      // The signature's key and kind are checked before the file is opened.
      {"another key, no file", folder / "missing.deb",
       with([&](Release& r) { r.signature = other.sign(content); }), "UPDATE_SIGNATURE_INVALID"},
      {"legacy, no file", folder / "missing.deb",
       with([&](Release& r) { r.signature = signer.sign(content, {"-l"}); }),
       "UPDATE_SIGNATURE_INVALID"},
      {"an unreadable signature", package, with([](Release& r) { r.signature = "x"; }),
       "UPDATE_SIGNATURE_INVALID"},
      {"missing", folder / "missing.deb", release, "UPDATE_PACKAGE_UNSAFE"},
      {"a symbolic link", folder / "symlink.deb", release, "UPDATE_PACKAGE_UNSAFE"},
      {"two hard links", folder / "linked.deb", release, "UPDATE_PACKAGE_UNSAFE"},
      {"a folder", folder.path(), release, "UPDATE_PACKAGE_UNSAFE"},
  };
  // The longer file gives the integrity code although its signature does not match either, so
  // excess length is reported ahead of the signature.
  for (const auto& [name, path, changed, code] : cases)
    EXPECT_EQ(code_of(verify_package(path, changed, signer.key())), code) << name;
}

TEST(SignedReleaseRecord, ExactlyTwoTexts) {
  // An array of two texts is accepted as well as an object, with the fields taken by position. A
  // missing, extra, null or numeric member is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"manifest":"a","signature":"b"})", true},
      {R"(["a","b"])", true},
      {R"({"manifest":"a"})", false},
      {R"({"manifest":"a","signature":"b","x":1})", false},
      {R"({"manifest":"a","signature":null})", false},
      {R"({"manifest":1,"signature":"b"})", false},
      {R"(["a"])", false},
  };
  // Reading checks the shape alone: "a" and "b" are no real manifest or signature, and judging
  // them is left to verify_manifest.
  for (const auto& [text, accepted] : cases)
    EXPECT_EQ(base::json::read_json_bytes<SignedRelease>(text).has_value(), accepted) << text;
}

}  // namespace
}  // namespace korvel::updater
