/*
 * Converts transactions to and from JSON: reading applies the updater's read options and can fail,
 * while writing produces compact text.
 */
#include "korvel/updater/transaction.hpp"

#include "korvel/updater/json_file.hpp"

namespace korvel::updater {

base::json::JsonResult<Transaction> parse_transaction_json(std::string_view bytes) {
  return base::json::read_json_bytes<Transaction>(bytes, updater_read_options());
}

std::string serialize_transaction(const Transaction& transaction) {
  return base::json::write_json_compact(transaction);
}

}  // namespace korvel::updater
