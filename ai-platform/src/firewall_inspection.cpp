/*
 * Finds out which firewall manager rules this host by running its command-line tools as child
 * processes, and gives the answer as a JSON verdict. inspect_firewall asks firewall_cmd first and
 * ufw second, each through run_firewall_command, which races the whole exchange with the child
 * against one deadline. Inside that race, writing the input and reading the output run side by
 * side. An empty optional means that no usable answer came, be it from a failed start, a failed
 * write, refused output or a timeout, and inspect_firewall then moves on to its next choice.
 */
#include "korvel/platform/firewall_inspection.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <utility>

#include "child_output.hpp"
#include "korvel/base/text_lines.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/platform/ufw_rules.hpp"

namespace korvel::platform {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::json::JsonValue;

// Writes all of `input`, then closes the pipe so the tool sees its end. A failed write (a
// tool that has gone gives EPIPE, SIGPIPE being ignored) kills the tool: no answer then.
asio::awaitable<bool> feed(ChildProcess& child, const std::optional<std::string>& input) {
  // The dereference relies on the child having been started with stdin_mode set to pipe, as
  // run_firewall_command does.
  auto& pipe = *child.stdin_pipe();
  bool written = true;
  if (input && !input->empty()) {
    // as_tuple hands a failed write back as a value instead of throwing, so the close and the kill
    // below are still reached.
    auto [error, count] =
        co_await asio::async_write(pipe, asio::buffer(*input), asio::as_tuple(asio::use_awaitable));
    written = !error && count == input->size();
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  if (!written) (void)child.signal(SIGKILL);
  co_return written;
}

// The answer; a tool whose answer is already refused (too long) is killed, so that a write
// it does not read fails now instead of at the deadline.
asio::awaitable<std::optional<std::string>> answer_of(ChildProcess& child) {
  auto output = co_await detail::read_output_to_end(child, kFirewallOutputLimit);
  if (!output) (void)child.signal(SIGKILL);
  co_return output;
}

asio::awaitable<std::optional<std::string>> talk_to(ChildProcess& child,
                                                    const std::optional<std::string>& input) {
  auto writing = feed(child, input);
  auto reading = answer_of(child);
  // Both sides must run at once: a tool that fills its output pipe before it has read all its
  // input would otherwise block for good. A false or empty result does not cancel the other side,
  // which is why feed and answer_of kill the child themselves.
  auto [written, output] = co_await (std::move(writing) && std::move(reading));
  if (!written) co_return std::nullopt;
  co_return std::move(output);
}

// The state is fixed at "unknown"; what was found is told by the manager and the reason.
JsonValue verdict(const char* manager, const char* reason) {
  JsonValue object = JsonValue::object();
  object["manager"] = manager;
  object["state"] = "unknown";
  object["reason"] = reason;
  return object;
}

bool has_trimmed_line(std::string_view text, std::string_view wanted) {
  bool found = false;
  base::for_each_line(text, [&](std::string_view line) {
    // found is overwritten on each line, so a match has to end the walk. The whole trimmed line
    // must be equal: "Status: active" matches, a longer line that merely contains it does not.
    found = base::trim_unicode_white_space(line) == wanted;
    return !found;
  });
  return found;
}

}  // namespace

// Port 80 alone passes, and so does 80 with 443; 80 with 80, or a zero in either place, is
// refused.
bool is_valid_firewall_target(const FirewallTarget& target) {
  return target.http_port != 0 && (!target.https_port || (*target.https_port != 0 &&
                                                          *target.https_port != target.http_port));
}

asio::awaitable<std::optional<std::string>> read_limited_output(
    ChildProcess& child, std::optional<std::chrono::steady_clock::time_point> deadline,
    const base::Clock& clock) {
  // Without a deadline, only the end of the output or the size limit ends the read.
  if (!deadline) co_return co_await detail::read_output_to_end(child, kFirewallOutputLimit);
  auto reading = detail::read_output_to_end(child, kFirewallOutputLimit);
  auto waiting = clock.sleep_until(*deadline);
  auto outcome = co_await (std::move(reading) || std::move(waiting));
  // Index 0 means the read finished first. On a timeout the child is not signalled here, so ending
  // it is left to its owner.
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// The arguments are taken by value so that they live in the coroutine frame across every
// suspension; clock is a reference and must outlive the call.
asio::awaitable<std::optional<std::string>> run_firewall_command(std::filesystem::path program,
                                                                 std::vector<std::string> arguments,
                                                                 std::optional<std::string> input,
                                                                 const base::Clock& clock) {
  SpawnOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  // The C.UTF-8 locale keeps the tools' messages untranslated, which the exact comparisons with
  // "running" and "Status: active" depend on.
  options.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C.UTF-8"}};
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  auto started = spawn_process(co_await asio::this_coro::executor, options);
  if (!started) co_return std::nullopt;
  // Released at the end of this frame: a tool still running then is killed and reaped.
  ChildProcess child = std::move(*started);
  // One deadline, counted from after the start, covers writing and reading together.
  const auto deadline = clock.monotonic_now() + kFirewallCommandTimeLimit;
  auto running = talk_to(child, input);
  auto waiting = clock.sleep_until(deadline);
  auto outcome = co_await (std::move(running) || std::move(waiting));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<JsonValue> inspect_firewall(FirewallTarget target, FirewallTools tools,
                                            const base::Clock& clock) {
  if (!is_valid_firewall_target(target))
    co_return JsonValue{
        {"manager", "unknown"}, {"state", "unknown"}, {"reason", "INVALID_FIREWALL_TARGET"}};

  std::vector<std::string> state_arguments = {"--state"};
  auto state = co_await run_firewall_command(tools.firewall_cmd, std::move(state_arguments),
                                             std::nullopt, clock);
  // Equality rather than a search keeps "not running" from counting as running. A running
  // firewalld settles the verdict, and ufw is then not asked.
  if (state && base::trim_unicode_white_space(*state) == "running") {
    std::vector<std::string> zone_arguments = {"--get-active-zones"};
    auto zones = co_await run_firewall_command(tools.firewall_cmd, std::move(zone_arguments),
                                               std::nullopt, clock);
    JsonValue object = verdict("firewalld", "FIREWALL_MANUAL_CONFIGURATION");
    // If the zones cannot be read, the verdict stays firewalld and the member is null.
    object["active_zones"] = zones ? JsonValue(std::move(*zones)) : JsonValue(nullptr);
    co_return object;
  }

  std::vector<std::string> status_arguments = {"status", "verbose"};
  auto status =
      co_await run_firewall_command(tools.ufw, std::move(status_arguments), std::nullopt, clock);
  if (status) {
    // Every line is looked at for "inactive" before any for "active".
    if (has_trimmed_line(*status, "Status: inactive"))
      co_return verdict("ufw", "FIREWALL_INACTIVE");
    if (has_trimmed_line(*status, "Status: active")) co_return parse_ufw_status(target, *status);
  }
  struct stat info {};
  // Reached when ufw gave no status line that was recognised. The file's mere presence decides
  // whether ufw is still named as the manager.
  const bool ufw_present = ::stat(tools.ufw.c_str(), &info) == 0;
  co_return verdict(ufw_present ? "ufw" : "unknown", "FIREWALL_INSPECTION_UNAVAILABLE");
}

// State and reason are left out, so two verdicts that differ only in those give the same identity.
JsonValue observed_firewall_identity(const JsonValue& verdict) {
  return base::json::object_from_entries({
      {"manager", base::json::member_or_null(verdict, "manager")},
      {"profiles", base::json::member_or_null(verdict, "active_profiles")},
      {"zones", base::json::member_or_null(verdict, "active_zones")},
  });
}

}  // namespace korvel::platform
