// The messages of the updater's control socket: the server's `Request` carrying one
// `Command`, and the updater's `Reply` carrying an optional `Transaction` and an optional
// error code. Both programs use these definitions: the server writes requests and reads
// replies, the updater reads requests and writes replies. The frame is frames.hpp's. Plain values;
// the functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/updater/transaction.hpp"

namespace korvel::updater {

// The protocol number of this message set.
inline constexpr std::uint32_t protocol_number = 2;

// The commands; on the wire each is an object whose key "command" holds its word ("probe",
// "stage", "status", "reconcile_network", "cancel", "apply") beside its own fields.
struct Probe {
  std::string data_directory;  // a path; must be UTF-8 to be sent
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct Stage {
  std::string version;
  std::string channel;
  std::uint64_t health_timeout_seconds = 0;
  friend bool operator==(const Stage&, const Stage&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct ReconcileNetwork {
  friend bool operator==(const ReconcileNetwork&, const ReconcileNetwork&) = default;
};
struct Cancel {
  std::string id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Apply {
  std::string id;
  friend bool operator==(const Apply&, const Apply&) = default;
};

using Command = std::variant<Probe, Stage, Status, ReconcileNetwork, Cancel, Apply>;

// Closed: exactly `protocol` and `request`.
struct Request {
  std::uint32_t protocol = protocol_number;
  Command request;
  friend bool operator==(const Request&, const Request&) = default;
};

// Open for the server's reading; the updater writes all three keys, null where empty.
struct Reply {
  std::uint32_t protocol = protocol_number;
  std::optional<Transaction> transaction;
  std::optional<std::string> error;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The compact bytes sent for `request`: "command" first in the command object. A probe
// whose data directory is not UTF-8 cannot be written: "UPDATER_PROTOCOL_INVALID".
base::Result<std::string> serialize_updater_request(const Request& request);

// One reply message.
base::json::JsonResult<Reply> parse_updater_reply_json(std::string_view bytes);

// One request message by the updater's reading rule (json_file.hpp): strict, 127 levels, no
// byte order mark, nothing after the document. Any protocol number reads; the caller
// requires protocol_number.
base::json::JsonResult<Request> parse_updater_request(std::string_view bytes);

// The compact bytes of a reply: "protocol", "transaction", "error", null where empty.
std::string serialize_updater_reply(const Reply& reply);

// The error code that an updater `error` text stands for: the text itself when it is 1 to
// 128 characters of A-Z, 0-9 and "_", otherwise "UPDATER_PROTOCOL_INVALID" (free text
// from the peer never becomes a code).
std::string updater_error_code(std::string_view text);

}  // namespace korvel::updater

template <>
struct korvel::base::json::Record<korvel::updater::Probe> {
  using C = korvel::updater::Probe;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("data_directory", &C::data_directory));
};

template <>
struct korvel::base::json::Record<korvel::updater::Stage> {
  using C = korvel::updater::Stage;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("version", &C::version), required("channel", &C::channel),
                      required("health_timeout_seconds", &C::health_timeout_seconds));
};

// "status" skips whatever else its object holds.
template <>
struct korvel::base::json::Record<korvel::updater::Status> {
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct korvel::base::json::Record<korvel::updater::ReconcileNetwork> {
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct korvel::base::json::Record<korvel::updater::Cancel> {
  using C = korvel::updater::Cancel;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("id", &C::id));
};

template <>
struct korvel::base::json::Record<korvel::updater::Apply> {
  using C = korvel::updater::Apply;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("id", &C::id));
};

// The tagged form: an object with "command" anywhere among the fields (written first), or
// an array of the word followed by exactly the command's field values.
template <>
struct korvel::base::json::Record<korvel::updater::Command> {
  static JsonResult<void> read(Reader& in, korvel::updater::Command& out);
  static void write(Writer& out, const korvel::updater::Command& command);
};

template <>
struct korvel::base::json::Record<korvel::updater::Request> {
  using R = korvel::updater::Request;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("protocol", &R::protocol), required("request", &R::request));
};

template <>
struct korvel::base::json::Record<korvel::updater::Reply> {
  using R = korvel::updater::Reply;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("protocol", &R::protocol), optional("transaction", &R::transaction),
                      optional("error", &R::error));
};
