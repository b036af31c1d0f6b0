// What belongs to one process and must not cross a fork: the decode pool,
// the fetching threads and the spare run buffers. A child made by fork has
// none of the parent's threads, and any lock one of them held stays held, so
// the child leaves the parent's copies alone and makes its own on first use.
// A fork also waits for the reads in flight to finish, and holds new ones
// back until it is done, so no half-finished read is copied into the child
// (nor a lock that GDAL takes during one).
#pragma once

#include <cstdint>

namespace vorn {

class ThreadPool;
class SpareBuffers;

// The process's fetching threads (for files behind a network).
ThreadPool& fetch_pool();
// Buffers of finished network runs kept for the next runs.
SpareBuffers& spare_buffers();

// How many forks stand between this process and the first one that loaded
// the library: per-thread state made under another count was made by a
// parent and is not reused.
std::uint64_t fork_generation() noexcept;

// Held by a read from start to end (nested scopes on one thread count once).
class ReadScope {
public:
    ReadScope() noexcept;
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
};

}  // namespace vorn
