// Giving a passed peak of request and answer memory back to the system. With an event loop
// per core, the allocator keeps what a peak freed in per-thread arenas; a trim once the pools
// drain returns it.
#pragma once

#include <cstdint>

namespace korvel::base::http::detail {

// A pool that held at most `peak` bytes since it last drained has drained again. When the peak
// was large enough to be worth a trim (which walks every arena), the heap's free memory goes
// back to the system on the blocking pool, a moment later; a trim asked for while one waits
// to run is folded into it. Called without the pool's lock.
void pool_drained(std::uint64_t peak);

}  // namespace korvel::base::http::detail
