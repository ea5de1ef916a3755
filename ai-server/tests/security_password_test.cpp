// Argon2id hashes against Debian's `argon2` command (both ways) and the administrator
// credential rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "korvel/server/security/credentials.hpp"
#include "korvel/server/security/password_hash.hpp"

// POSIX leaves the declaration of environ to the program. run_argon2 hands it to posix_spawn so
// that the command runs with this process's environment.
extern char** environ;

namespace security = korvel::server::security;

namespace {

// The path is absolute because posix_spawn, unlike posix_spawnp, does not search PATH. Where the
// command is not installed, run_argon2 returns none and the tests that use it fail at their
// ASSERT_TRUE instead of being skipped.
constexpr const char* kArgon2Program = "/usr/bin/argon2";

// Runs the argon2 command with `arguments`, the password on its standard input; returns its
// standard output without the final line break, or none when it failed.
std::optional<std::string> run_argon2(const std::string& password,
                                      const std::vector<std::string>& arguments) {
  int in[2], out[2];
  // O_CLOEXEC keeps the original pipe ends out of the command. If it inherited in[1], it would
  // itself hold a write end of its own standard input and would never see the end of the password.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies that dup2 makes as descriptors 0 and 1 do not carry the close-on-exec flag, so
  // these two alone survive into the command.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{kArgon2Program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // argv points into the strings of args, so args must neither change nor go away before the
  // spawn. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kArgon2Program, &actions, nullptr, argv.data(), environ);
  // After the spawn this process gives up its copies of the command's ends. The read loop below
  // reaches end of file only once no write end of the output pipe is open, so keeping out[1] here
  // would make it wait forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself and does not report through errno. On failure
  // there is no child, so only the two remaining pipe ends need closing and nothing is waited for.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // Passwords here are far below a pipe's capacity.
  const bool wrote =
      ::write(in[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(in[1]);
  // The write end is already closed here, which marks the end of the password for the command.
  // Reading before that close could leave both processes waiting for each other.
  std::string output;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // A signal may interrupt the read before any data arrives, which is no reason to stop; 0 means
    // end of file, and any other error also ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // The child is reaped before any result is judged, so no failure path after the spawn leaves a
  // zombie behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The output counts only when the whole password was written and the command exited normally
  // with status 0. Death by a signal fails WIFEXITED, and the exit status has no meaning then.
  if (!wrote || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Standard base64 without padding, as in PHC strings.
std::string base64_decode(std::string_view text) {
  // A character's position in this alphabet is its 6-bit value. Characters outside it are not
  // detected, so the input must be plain unpadded base64 such as the text salt_of returns.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    // Six bits come in per character and a byte leaves as soon as eight are waiting. For "YWI" the
    // values are 24, 22 and 8: after two characters value is 1558 with 12 bits, and 1558 >> 4 is
    // 97, "a"; the third leaves 10 bits, and the next byte is 98, "b". The last 2 bits are
    // dropped. Older bits fall off the top of the unsigned value, which does no harm because only
    // the lowest waiting bits are still used.
    value = (value << 6) | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// The salt member of a PHC string: the text between the last two "$".
std::string salt_of(const std::string& phc) {
  // In "$argon2id$v=19$m=19456,t=2,p=1$SALT$HASH" the last "$" stands before HASH, and the second
  // search starts one place earlier so that it cannot find the same one again. The text must hold
  // at least two "$".
  const auto last = phc.rfind('$');
  const auto before = phc.rfind('$', last - 1);
  return phc.substr(before + 1, last - before - 1);
}

TEST(PasswordHash, FormatIsArgon2idWithTheFixedCosts) {
  const auto hash = security::hash_password("correct horse");
  ASSERT_TRUE(hash.has_value());
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(hash->starts_with(prefix)) << *hash;
  // Unpadded base64 needs 22 characters for the 16 salt bytes (128 / 6 rounded up) and 43 for a
  // 32-byte hash (256 / 6 rounded up), with one "$" between them.
  EXPECT_EQ(hash->size(), prefix.size() + 22 + 1 + 43);
  EXPECT_EQ(salt_of(*hash).size(), 22u);
  EXPECT_EQ(base64_decode(salt_of(*hash)).size(), 16u);
}

TEST(PasswordHash, OursIsWhatTheArgon2CommandMakesFromTheSameSalt) {
  // The command takes the salt as an argument, so use a hash whose salt holds no NUL byte.
  for (int tries = 0; tries < 50; ++tries) {
    // The password has spaces and non-ASCII letters, so both sides must hash the same raw UTF-8
    // bytes for the strings to agree.
    const std::string password = "pässwörd with spaces";
    const auto hash = security::hash_password(password);
    ASSERT_TRUE(hash.has_value());
    const std::string salt = base64_decode(salt_of(*hash));
    // With 16 random bytes, a NUL turns up in about 6 of 100 salts, so a second try is seldom
    // needed and 50 failures in a row would point to a broken salt source.
    if (salt.find('\0') != std::string::npos) continue;
    // The options repeat the costs of our own prefix: -t 2 passes, -k 19456 KiB of memory, -p 1
    // lane and -l 32 bytes of hash. With -e the command prints only the encoded string, so the two
    // can be compared whole. A change of the costs in hash_password has to be made here too.
    const auto theirs =
        run_argon2(password, {salt, "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"});
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*theirs, *hash);
    return;
  }
  FAIL() << "no salt without a NUL byte in 50 tries";
}

// Verification has to take its parameters from the stored string and not from the costs used for
// new hashes. The second case is Argon2i with 4096 KiB, two lanes and a 24-byte hash; the third
// gives memory as a power of two, so -m 10 is 1024 KiB, and selects the older version 0x10.
TEST(PasswordHash, HashesMadeByTheArgon2CommandVerify) {
  const struct {
    std::vector<std::string> arguments;
  } cases[] = {
      {{"somesaltsomesalt", "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"}},
      // Other variant, costs and version: all taken from the stored string.
      {{"othersaltothersalt", "-i", "-t", "3", "-k", "4096", "-p", "2", "-l", "24", "-e"}},
      {{"somesaltsomesalt", "-id", "-t", "1", "-m", "10", "-p", "1", "-l", "32", "-v", "10", "-e"}},
  };
  for (const auto& c : cases) {
    const auto phc = run_argon2("s3cret password", c.arguments);
    ASSERT_TRUE(phc.has_value());
    EXPECT_TRUE(security::verify_password_hash(*phc, "s3cret password")) << *phc;
    // Only the last letter differs from the right password, so a comparison that ignored the end
    // of the input would show up here.
    EXPECT_FALSE(security::verify_password_hash(*phc, "s3cret passwore")) << *phc;
    EXPECT_FALSE(security::verify_password_hash(*phc, "")) << *phc;
  }
}

TEST(PasswordHash, UnparsableHashesAreFalse) {
  const auto good = run_argon2("password1", {"somesaltsomesalt", "-id", "-t", "2", "-k", "19456",
                                             "-p", "1", "-l", "32", "-e"});
  ASSERT_TRUE(good.has_value());
  // Several cases are damaged forms of a hash that does belong to "password1", so the refusal
  // comes from the string and not from a wrong password. Cutting 5 characters leaves 38 of the 43
  // in the hash; the NUL goes in at index 10, just after the "$" that follows "argon2id". A stored
  // text equal to the password itself must not verify either.
  const std::string cases[] = {
      "",
      "password1",
      "$argon2x$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$AAAA",
      good->substr(0, good->size() - 5),
      *good + "$",
      std::string(*good).insert(10, 1, '\0'),
      "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E",
  };
  for (const auto& phc : cases)
    EXPECT_FALSE(security::verify_password_hash(phc, "password1"));
}

// Each call draws a new salt, so equal passwords cannot be recognised by equal hashes; each string
// carries its own salt, which is why both still verify.
TEST(PasswordHash, SamePasswordTwiceGivesTwoHashesThatBothVerify) {
  const auto a = security::hash_password("same password");
  const auto b = security::hash_password("same password");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(security::verify_password_hash(*a, "same password"));
  EXPECT_TRUE(security::verify_password_hash(*b, "same password"));
}

// --- administrator credentials -------------------------------------------------------

security::Security fresh_record() {
  // Revision 1 is the base the later checks count from: one accepted change gives 2, while a
  // refused one must leave a record equal to a new fresh_record().
  security::Security record;
  record.revision = 1;
  record.secret = "s";
  return record;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

// White space, Unicode kinds included, is trimmed at both ends first, and the rules apply to what
// is left. That is why a tab or NEL passes at an end but is refused inside. The limit of 254
// counts characters: 254 emoji pass with 1016 bytes, while 255 plain letters fail.
TEST(SetAdminCredentials, UserNameRules) {
  const struct {
    std::string name;
    std::optional<std::string> stored;  // none: refused with INVALID_USERNAME
  } cases[] = {
      {"admin", "admin"},
      {"  admin \t\n", "admin"},
      {"\u3000\u00a0admin\u2003\u0085", "admin"},  // ideographic, no-break, em space, NEL
      {"ad\u00a0min", "ad\u00a0min"},              // no-break space inside is kept
      {"ad min", "ad min"},
      {repeat("\u00e9", 254), repeat("\u00e9", 254)},  // 254 characters, 508 bytes
      {repeat("\U0001F600", 254), repeat("\U0001F600", 254)},
      {repeat("\U0001F600", 255), std::nullopt},
      {repeat("a", 255), std::nullopt},
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {"ad\tmin", std::nullopt},
      {"ad\nmin", std::nullopt},
      {std::string("ad\0min", 6), std::nullopt},
      {"ad\x7fmin", std::nullopt},
      {"ad\u0080min", std::nullopt},
      {"ad\u0085min", std::nullopt},  // NEL is white space only at the ends
      {"ad\u009fmin", std::nullopt},
      {"ad\u00a0", "ad"},
      {"ad\xffmin", std::nullopt},  // not UTF-8
  };
  // The hash of a configured record is kept, so no Argon2id work is needed per case.
  security::Security configured = fresh_record();
  configured.admin_username = "old";
  configured.password_hash = "$argon2id$stored";
  for (const auto& c : cases) {
    security::Security record = configured;
    // A null password on a configured record changes only the name, which lets the placeholder
    // hash stand in, as it is never parsed here.
    const auto result = security::set_admin_credentials(record, true, c.name, std::nullopt);
    if (c.stored) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(record.admin_username, c.stored);
      EXPECT_EQ(record.password_hash, configured.password_hash);
      EXPECT_EQ(record.revision, configured.revision + 1);
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), (korvel::base::Error{"INVALID_USERNAME", 400}));
      // Comparing whole records shows that a refusal leaves nothing half done, the revision
      // included.
      EXPECT_EQ(record, configured);
    }
  }
}

// The length is counted in characters, from 8 to 1024, with no trimming. Seven emoji fail although
// they take 28 bytes, and "   x    " passes with exactly 8 characters, though trimming would leave
// just one.
TEST(SetAdminCredentials, PasswordRules) {
  const struct {
    std::string password;
    bool accepted;
  } cases[] = {
      {"12345678", true},
      {"1234567", false},
      {"", false},
      {repeat("\u00e9", 8), true},       // 8 characters, 16 bytes
      {repeat("\U0001F600", 7), false},  // 7 characters, 28 bytes
      {repeat("a", 1024), true},
      {repeat("a", 1025), false},
      {"  spaced  ", true},  // not trimmed: 10 characters
      {"   x    ", true},
  };
  for (const auto& c : cases) {
    // An accepted case fills in the hash and raises the revision, so each case starts from its own
    // record.
    security::Security record = fresh_record();
    const auto result = security::set_admin_credentials(record, true, "admin", c.password);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << c.password.size();
      ASSERT_TRUE(record.password_hash.has_value());
      // Verifying with the untouched input shows that the hash was made from the password as
      // typed, outer spaces included.
      EXPECT_TRUE(security::verify_password_hash(*record.password_hash, c.password));
      EXPECT_EQ(record.revision, 2u);
    } else {
      ASSERT_FALSE(result.has_value()) << c.password.size();
      EXPECT_EQ(result.error(), (korvel::base::Error{"INVALID_PASSWORD", 400}));
      EXPECT_EQ(record, fresh_record());
    }
  }
}

TEST(SetAdminCredentials, EnablingWithoutPasswordNeedsAConfiguredRecord) {
  security::Security record = fresh_record();
  auto result = security::set_admin_credentials(record, true, "admin", std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (korvel::base::Error{"INVALID_PASSWORD", 400}));
  EXPECT_EQ(record, fresh_record());

  // A name without a hash (a hand-edited file) is not configured either.
  record.admin_username = "admin";
  // The copy holds a name but no hash. Being configured needs both, so enabling without a password
  // is refused here as well and the record must stay as it was.
  const security::Security half = record;
  result = security::set_admin_credentials(record, true, "admin", std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(record, half);
}

// Disabling must come with neither a name nor a password. An empty text counts as given, so it is
// refused just like a real value, and the error names the access change rather than one of the
// fields.
TEST(SetAdminCredentials, DisablingRules) {
  security::Security configured = fresh_record();
  configured.admin_username = "admin";
  configured.password_hash = "$argon2id$stored";
  const struct {
    std::optional<std::string_view> username, password;
    bool accepted;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"", std::nullopt, false},
      {std::nullopt, "", false},
      {"admin", "12345678", false},
  };
  for (const auto& c : cases) {
    security::Security record = configured;
    const auto result = security::set_admin_credentials(record, false, c.username, c.password);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      // The name and the hash are cleared together, so disabling does not leave the
      // half-configured state that the enabling test covers.
      EXPECT_FALSE(record.admin_username.has_value());
      EXPECT_FALSE(record.password_hash.has_value());
      EXPECT_EQ(record.revision, configured.revision + 1);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (korvel::base::Error{"INVALID_ADMIN_ACCESS", 400}));
      EXPECT_EQ(record, configured);
    }
  }
}

// Both inputs are limited to 1024 bytes as received. "Admin" with 1020 spaces is 1025 bytes and
// would trim to the right name, so its refusal shows that the length is checked before trimming.
// The long password is 14 + 1011 = 1025 bytes.
TEST(VerifyAdminLogin, ConfiguredRecord) {
  security::Security record = fresh_record();
  ASSERT_TRUE(security::set_admin_credentials(record, true, "  Admin\u00a0", "hunter2hunter2"));
  // The name is stored trimmed but with its case kept, which the login cases below rely on.
  EXPECT_EQ(record.admin_username, "Admin");
  const struct {
    std::string username, password;
    bool accepted;
  } cases[] = {
      {"Admin", "hunter2hunter2", true},
      {"  Admin\t", "hunter2hunter2", true},  // the login name is trimmed too
      {"\u3000Admin\u2003", "hunter2hunter2", true},
      {"admin", "hunter2hunter2", false},  // case matters
      {"Admin", "hunter2hunter3", false},
      {"Admin", " hunter2hunter2", false},  // passwords are not trimmed
      {"Admi", "hunter2hunter2", false},
      {"Adminn", "hunter2hunter2", false},
      {"", "", false},
      {"Admin" + repeat(" ", 1020), "hunter2hunter2", false},  // over 1024 bytes
      {"Admin", "hunter2hunter2" + repeat("x", 1011), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(security::verify_admin_login(record, c.username, c.password), c.accepted)
        << c.username << " / " << c.password.size();
  }
}

TEST(VerifyAdminLogin, FalseForEveryInputWithoutAPassword) {
  security::Security record = fresh_record();
  // Empty inputs must not be taken as equal to the absent name and hash.
  EXPECT_FALSE(security::verify_admin_login(record, "", ""));
  EXPECT_FALSE(security::verify_admin_login(record, "admin", "password"));
  // A name left without a hash, or a hash that does not parse, is no better.
  record.admin_username = "admin";
  EXPECT_FALSE(security::verify_admin_login(record, "admin", "password"));
  // The name now matches, so the refusal rests on the hash alone: one that cannot be parsed means
  // no login, not an error.
  record.password_hash = "not a hash";
  EXPECT_FALSE(security::verify_admin_login(record, "admin", "password"));
}

TEST(VerifyAdminLogin, RenameKeepsThePassword) {
  security::Security record = fresh_record();
  ASSERT_TRUE(security::set_admin_credentials(record, true, "first", "password one"));
  const auto hash = record.password_hash;
  ASSERT_TRUE(security::set_admin_credentials(record, true, "second", std::nullopt));
  EXPECT_EQ(record.password_hash, hash);
  // Two accepted changes raise the revision from 1 to 3; the rename counts as a change even though
  // the hash stays the same.
  EXPECT_EQ(record.revision, 3u);
  EXPECT_TRUE(security::verify_admin_login(record, "second", "password one"));
  EXPECT_FALSE(security::verify_admin_login(record, "first", "password one"));
}

}  // namespace
