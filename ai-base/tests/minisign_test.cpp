/*
 * Has the minisign program make real keys and signatures in a temporary folder, then checks that
 * the parsers and the verifier accept them and refuse altered, foreign, legacy and malformed ones.
 * A test writes its content to a file, lets a key pair sign it, and hands the signature text, the
 * parsed public key and the content to verify. The fixture makes two key pairs for each test, so
 * that one can stand for a wrong signer. Refused inputs are mostly made by splitting a good file
 * into lines, changing one and joining them again, which leaves one cause for the refusal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/minisign.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace crypto = korvel::base::crypto;
using korvel::testing::read_file;
using korvel::testing::run_program;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

namespace {

// A key pair made by minisign itself, unencrypted, and signatures it makes with it.
class MinisignKey {
 public:
  // The name becomes the stem of both key files, so pairs that share a folder need different
  // names. A failed run throws, because GoogleTest's ASSERT macros cannot be used in a
  // constructor.
  MinisignKey(const TempFolder& folder, std::string name)
      : public_path_(folder / (name + ".pub")), secret_path_(folder / (name + ".key")) {
    const auto run = run_program(
        KORVEL_MINISIGN, {"-G", "-W", "-p", public_path_.string(), "-s", secret_path_.string()});
    if (run.exit_code != 0) throw std::runtime_error("minisign -G: " + run.err);
  }

  std::string public_file() const { return read_file(public_path_); }

  // The signature file of `file`; extra arguments such as "-l" or "-t" go to minisign.
  std::string sign(const std::filesystem::path& file, std::vector<std::string> extra = {}) const {
    // The path depends only on the signed file, so a second signature of the same file uses it
    // again. The text is therefore returned, and earlier results stay usable.
    const std::filesystem::path out = file.string() + ".minisig";
    std::vector<std::string> arguments{"-S",          "-s", secret_path_.string(), "-m",
                                       file.string(), "-x", out.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto run = run_program(KORVEL_MINISIGN, arguments);
    if (run.exit_code != 0) throw std::runtime_error("minisign -S: " + run.err);
    return read_file(out);
  }

 private:
  std::filesystem::path public_path_;
  std::filesystem::path secret_path_;
};

// Feeds `content` in 64 KiB blocks, as a package is read, and checks.
bool verify(const crypto::MinisignPublicKey& key, std::string_view signature_file,
            std::string_view content) {
  // False can mean that the signature file does not parse or that it does not match. A test that
  // has to tell these apart must call the parser itself.
  const auto signature = crypto::parse_minisign_signature(signature_file);
  if (!signature) return false;
  crypto::MinisignVerifier verifier;
  // The last block is simply shorter, since substr stops at the end: 70000 bytes go in as 65536
  // and 4464. Empty content makes no update call at all, and finish then checks a message of zero
  // bytes.
  for (std::size_t at = 0; at < content.size(); at += 65536)
    verifier.update(content.substr(at, 65536));
  return verifier.finish(key, *signature);
}

// Text after the last line feed is dropped, so a file is split completely only if it ends with
// one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// Undoes lines_of for a text that ends with a line feed, so an unchanged list gives back the same
// bytes.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

class Minisign : public ::testing::Test {
 protected:
  // Has to be declared before the keys: members are initialized in this order, and both keys write
  // their files into the folder. They are destroyed in the opposite order, so the folder goes
  // last.
  TempFolder folder_;
  MinisignKey key_{folder_, "one"};
  MinisignKey other_{folder_, "two"};

  crypto::MinisignPublicKey public_key(const MinisignKey& key) const {
    auto parsed = crypto::parse_minisign_public_key_file(key.public_file());
    // Throws because an ASSERT macro works only in functions that return void.
    if (!parsed) throw std::runtime_error("public key does not parse");
    return *parsed;
  }

  std::filesystem::path file_with(const std::string& name, const std::string& content) {
    write_file(folder_ / name, content);
    return folder_ / name;
  }
};

TEST_F(Minisign, PublicKeyFileAndKeyLine) {
  const std::string text = key_.public_file();
  const auto key = crypto::parse_minisign_public_key_file(text);
  ASSERT_TRUE(key);
  // Together with two algorithm bytes, the id of 8 bytes and the key of 32 make up the 42 bytes
  // encoded in the second line of the file.
  EXPECT_EQ(key->key_id.size(), 8u);
  EXPECT_EQ(key->key.size(), 32u);
  // The key line alone reads the same; the file without its last line feed too.
  EXPECT_EQ(crypto::parse_minisign_public_key(lines_of(text)[1]), key);
  EXPECT_EQ(crypto::parse_minisign_public_key_file(text.substr(0, text.size() - 1)), key);
  EXPECT_NE(public_key(other_), *key);
}

TEST_F(Minisign, PrehashedSignaturesVerify) {
  const auto key = public_key(key_);
  // Empty, one block, and several blocks with a short last one.
  for (const std::string& content :
       {std::string(), std::string("hello\n"), std::string(200000, '\x5a')}) {
    const std::string signature = key_.sign(file_with("f", content));
    const auto parsed = crypto::parse_minisign_signature(signature);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->algorithm, crypto::MinisignAlgorithm::prehashed);
    EXPECT_EQ(parsed->key_id, key.key_id);
    EXPECT_TRUE(verify(key, signature, content)) << content.size();
  }
}

TEST_F(Minisign, TheVerifierStartsAgainAfterFinish) {
  const auto key = public_key(key_);
  const std::string content = "package bytes";
  const auto signature = *crypto::parse_minisign_signature(key_.sign(file_with("f", content)));
  crypto::MinisignVerifier verifier;
  // These bytes must be gone after the first finish. If they stayed, the second check would cover
  // "something elsepackage bytes" and fail.
  verifier.update("something else");
  EXPECT_FALSE(verifier.finish(key, signature));
  verifier.update(content);
  EXPECT_TRUE(verifier.finish(key, signature));
}

TEST_F(Minisign, RefusedSignatures) {
  const auto key = public_key(key_);
  const std::string content(70000, 'k');
  const std::string good = key_.sign(file_with("f", content), {"-t", "release 1"});
  // Shows that the unchanged signature is accepted, so each refusal below comes from the one
  // change made for it.
  ASSERT_TRUE(verify(key, good, content));
  const std::vector<std::string> lines = lines_of(good);

  std::string flipped = content;
  // Position 65537 lies in the second block that verify feeds, so the change is noticed only if
  // later blocks count too.
  flipped[65537] ^= 1;

  // The same key under another id: the signature names the id it was made for.
  crypto::MinisignPublicKey renamed = key;
  // Key bytes, signature and content still belong together, so only comparing the ids can refuse
  // this.
  renamed.key_id[0] ^= 1;

  // Signed by the other key, then given our key's id.
  const std::string by_other = other_.sign(file_with("g", content));
  std::vector<std::string> forged = lines_of(by_other);
  // Rebuilds the second line as it is laid out: two algorithm bytes, the 8 bytes of the id, then
  // the signature. The id now matches our key, so the refusal has to come from checking the
  // signature itself.
  forged[1] = crypto::base64_encode("ED" + key.key_id +
                                    crypto::parse_minisign_signature(by_other)->signature);

  std::vector<std::string> comment = lines;
  // The signature of the content does not cover this line; only the global signature in the fourth
  // line does, so that one must be checked as well.
  comment[2] = "trusted comment: release 2";

  std::vector<std::string> global = lines;
  auto global_bytes = *crypto::decode_base64_canonical(global[3]);
  // Here the content's signature and the comment are both intact, and only the signature that
  // binds them is damaged.
  global_bytes[10] ^= 1;
  global[3] = crypto::base64_encode(global_bytes);

  const struct {
    const char* name;
    crypto::MinisignPublicKey key;
    std::string signature;
    std::string content;
  } cases[] = {
      {"flipped file byte", key, good, flipped},
      {"file one byte longer", key, good, content + "k"},
      {"made with the other key", key, by_other, content},
      {"other key checks ours", public_key(other_), good, content},
      {"key id differs", renamed, good, content},
      {"other key's signature under our id", key, join_lines(forged), content},
      {"legacy form", key, key_.sign(file_with("f", content), {"-l"}), content},
      {"trusted comment changed", key, join_lines(comment), content},
      {"global signature changed", key, join_lines(global), content},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(verify(c.key, c.signature, c.content)) << c.name;

  // The legacy form parses as such, so callers can name the refusal.
  const auto legacy = crypto::parse_minisign_signature(key_.sign(file_with("f", content), {"-l"}));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->algorithm, crypto::MinisignAlgorithm::legacy);
}

TEST_F(Minisign, MalformedFilesDoNotParse) {
  const std::string good = key_.sign(file_with("f", "x"));
  const std::vector<std::string> lines = lines_of(good);
  const std::string signature_bytes = *crypto::decode_base64_canonical(lines[1]);
  // Replaces one line of the good signature file and keeps the other three, working on a copy so
  // that the cases do not affect each other.
  const auto with_line = [&](std::size_t index, std::string line) {
    std::vector<std::string> changed = lines;
    changed[index] = std::move(line);
    return join_lines(changed);
  };
  ASSERT_TRUE(crypto::parse_minisign_signature(good));
  // Without the final line feed it still parses.
  EXPECT_TRUE(crypto::parse_minisign_signature(good.substr(0, good.size() - 1)));

  // The signature line encodes 2 + 8 + 64 = 74 bytes, which gives 100 base64 characters with one
  // "=" at the end. Cutting it to 99 therefore removes just the padding, and taking 73 of the
  // bytes leaves the signature one short. The additional line feed in "five lines" adds an empty
  // fifth line.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"three lines", join_lines({lines[0], lines[1], lines[2]})},
      {"five lines", good + "\n"},
      {"no untrusted comment", with_line(0, "comment: x")},
      {"no trusted comment prefix", with_line(2, "trusted: x")},
      {"signature not base64", with_line(1, lines[1].substr(0, 99) + "*")},
      {"signature with white space", with_line(1, " " + lines[1])},
      {"signature unpadded", with_line(1, lines[1].substr(0, 99))},
      {"signature one byte short",
       with_line(1, crypto::base64_encode(signature_bytes.substr(0, 73)))},
      {"signature one byte long", with_line(1, crypto::base64_encode(signature_bytes + "x"))},
      {"unknown algorithm", with_line(1, crypto::base64_encode("EE" + signature_bytes.substr(2)))},
      {"global signature short", with_line(3, crypto::base64_encode(std::string(63, 'g')))},
      {"global signature not base64", with_line(3, "!!!!")},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(crypto::parse_minisign_signature(c.text)) << c.name;
}

TEST_F(Minisign, MalformedPublicKeys) {
  const std::vector<std::string> lines = lines_of(key_.public_file());
  const std::string bytes = *crypto::decode_base64_canonical(lines[1]);
  // The file form needs its comment line, so the key line that parse_minisign_public_key accepts
  // alone is refused here. "ED" marks a prehashed signature and not a key. Dropping the first
  // character leaves 55, which is not a multiple of four and so not valid base64.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"key line alone", lines[1] + "\n"},
      {"no comment prefix", "comment\n" + lines[1] + "\n"},
      {"extra line", join_lines({lines[0], lines[1], lines[1]})},
      {"signature algorithm",
       join_lines({lines[0], crypto::base64_encode("ED" + bytes.substr(2))})},
      {"short key", join_lines({lines[0], crypto::base64_encode(bytes.substr(0, 41))})},
      {"not base64", join_lines({lines[0], lines[1].substr(1)})},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(crypto::parse_minisign_public_key_file(c.text)) << c.name;
}

}  // namespace
