/*
 * Hands out the engine slot together with its mutex guard, and deletes an engine's files along
 * with their owner.
 */
#include "korvel/server/engine/engine_slot.hpp"

#include <system_error>

namespace korvel::server::engine {

EngineKeyFile::~EngineKeyFile() {
  std::error_code ignored;
  // The overload with an error code keeps this destructor from throwing, and a missing file is
  // ignored.
  std::filesystem::remove(path_.parent_path() / engine_pid_file_name, ignored);
  std::filesystem::remove(path_, ignored);
}

EngineSlot::EngineSlot() : log(new_engine_log()) {}

boost::asio::awaitable<EngineSlotLock::Held> EngineSlotLock::lock() {
  auto guard = co_await mutex_.lock();
  co_return Held(std::move(guard), slot_);
}

std::optional<EngineSlotLock::Held> EngineSlotLock::try_lock() {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  return Held(std::move(*guard), slot_);
}

}  // namespace korvel::server::engine
