/*
 * Gives access to the facts that the responses and count alternatives carry. Other alternatives
 * yield null, which automatic_context reports as false, so callers need no check of their own.
 */
#include "korvel/server/targets/interface.hpp"

namespace korvel::server::targets {

const ResponsesFacts* responses_facts(const Interface& interface) {
  if (const auto* responses = std::get_if<ResponsesInterface>(&interface)) return &responses->facts;
  if (const auto* count = std::get_if<CountInterface>(&interface)) return &count->facts;
  return nullptr;
}

bool automatic_context(const Interface& interface) {
  const ResponsesFacts* facts = responses_facts(interface);
  return facts != nullptr && facts->automatic_context;
}

}  // namespace korvel::server::targets
