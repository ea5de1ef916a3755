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

// Writers were cut to make room, giving back `bytes` of the pool. Under pressure a pool never
// drains, and what cut connections free (freed on their own threads a moment later) is left
// as holes between the buffers of those that wait: once the cuts since the last trim add up
// to a trim's worth, the same trim runs.
void writers_cut(std::uint64_t bytes);

}  // namespace korvel::base::http::detail
