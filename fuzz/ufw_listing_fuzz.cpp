// Fuzz target over the readers of ufw's listings, which come from a program outside the
// server. Beyond "no crash": the verdict keeps its four keys, its state matches its reason,
// it reports at most 128 lines, and every managed rule has a port and one of the comments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/platform/ufw_rules.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const FirewallTarget& target :
       {FirewallTarget{8080, true, 8443, true}, FirewallTarget{80, false, 443, true},
        FirewallTarget{8080, true, std::nullopt, false}}) {
    const auto verdict = parse_ufw_status(target, text);
    check(verdict.size() == 4 && verdict["manager"] == "ufw");
    check((verdict["state"] == "blocked") == (verdict["reason"] == "FIREWALL_EXPLICIT_BLOCK"));
    check(verdict["rules"].size() <= kUfwStatusLineLimit);
    if (!target.network) check(verdict["reason"] == "FIREWALL_REQUIRES_RULE_REVIEW");
  }
  for (const ManagedUfwRule& rule : parse_managed_ufw_rules(text)) {
    check(rule.port != 0);
    check(rule.comment == kManagedHttpRuleComment || rule.comment == kManagedHttpsRuleComment);
  }
  return 0;
}
