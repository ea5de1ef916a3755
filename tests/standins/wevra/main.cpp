// wevra-fixture: writes a catalog tree for the stand-in catalog service (server.mjs) and its
// expected catalog. Prints nothing on success; a usage or input error goes to standard
// error with exit status 2, a failure to build or write with status 1.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "capability_sets.hpp"
#include "fixture.hpp"

namespace {

using korvel::standins::wevra::FixtureOptions;
using korvel::standins::wevra::SignatureStyle;

// Turns the command line into options and runs one of two jobs, chosen by the first argument
// alone: with --capabilities the capability writer, otherwise build_fixture followed by
// write_fixture. Both parsers let a repeated option overwrite the earlier value and check the
// required ones after the loop. Nothing is built or written until the whole command line has been
// accepted.
constexpr const char* kUsage =
    "usage: wevra-fixture --out DIR [--models N] [--engines N] [--host HOST]\n"
    "                     [--engine-program FILE] [--weights FILE]\n"
    "                     [--signatures inline|url|mixed] [--no-skipped-entries]\n"
    "       wevra-fixture --capabilities --out DIR [--host HOST] [--model NAME]\n"
    "                     [--version N] [--revisions N] [--withdrawn-at N] [--head N]\n"
    "                     [--engine-program FILE] [--evidence-bytes N]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The whole text must be digits: "12x", an empty text, a sign or a value too large for the type is
// refused. After "12x" the output already holds 12, so callers must not use it on false.
bool parse_count(std::string_view text, std::size_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Capability revisions of one model subject, added to the tree in DIR.
int capabilities(int argc, char** argv) {
  korvel::standins::wevra::CapabilitySetOptions options;
  std::string out;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option in this mode takes a value, so a name in last place is an error.
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    std::size_t number = 0;
    // Tried on each value, text or not; only the numeric branches look at the result. A bad number
    // such as "--version abc" therefore matches no branch and ends in the usage error.
    const bool counted = parse_count(value, number);
    if (arg == "--out") {
      out = value;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--model") {
      options.model = value;
    } else if (arg == "--version" && counted) {
      options.version = number;
    } else if (arg == "--revisions" && counted && number >= 1) {
      options.revisions = number;
    } else if (arg == "--withdrawn-at" && counted) {
      options.withdrawn_at = number;
    } else if (arg == "--head" && counted && number <= options.revisions) {
      // The limit is the revision count held at this point, so a --revisions that raises it has to
      // come before --head.
      options.head = number;
    } else if (arg == "--evidence-bytes" && counted && number <= 2'000'000) {
      options.evidence_bytes = number;
    } else if (arg == "--engine-program") {
      options.engine_program = std::string(value);
    } else {
      return usage();
    }
  }
  if (out.empty() || options.host.empty() || options.model.empty()) return usage();
  if (auto written = korvel::standins::wevra::write_capability_sets(options, out); !written) {
    std::fprintf(stderr, "wevra-fixture: %s\n", written.error().code.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--capabilities") return capabilities(argc, argv);
  FixtureOptions options;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Handled before the check for a following value, since this is the one option here that has
    // none and may stand last.
    if (arg == "--no-skipped-entries") {
      options.skipped_entries = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--out") {
      out = value;
    } else if (arg == "--models") {
      if (!parse_count(value, options.models)) return usage();
    } else if (arg == "--engines") {
      if (!parse_count(value, options.engines)) return usage();
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--engine-program") {
      options.engine_program = std::string(value);
    } else if (arg == "--weights") {
      options.weights = std::string(value);
    } else if (arg == "--signatures") {
      if (value == "inline")
        options.signatures = SignatureStyle::inline_value;
      else if (value == "url")
        options.signatures = SignatureStyle::url;
      else if (value == "mixed")
        options.signatures = SignatureStyle::mixed;
      else
        return usage();
    } else {
      return usage();
    }
  }
  if (out.empty() || options.host.empty()) return usage();

  // The skipped entries add two to the models listing and half of that, one, to the engines
  // listing. So 98 models fit in 100 and 99 draw the message, which is only a warning: the build
  // goes on.
  const std::size_t extra = options.skipped_entries ? 2 : 0;
  if (options.models + extra > 100 || options.engines + extra / 2 > 100)
    std::fputs("wevra-fixture: a listing holds more than the service's 100 entries\n", stderr);

  auto fixture = korvel::standins::wevra::build_fixture(options);
  if (!fixture) {
    std::fprintf(stderr, "wevra-fixture: %s\n", fixture.error().code.c_str());
    // An unreadable input file counts as a usage error; other build errors, such as the signer's,
    // are failures.
    return fixture.error().code == "FIXTURE_INPUT_UNREADABLE" ? 2 : 1;
  }
  if (auto written = korvel::standins::wevra::write_fixture(*fixture, out); !written) {
    std::fprintf(stderr, "wevra-fixture: %s\n", written.error().code.c_str());
    return 1;
  }
  return 0;
}
