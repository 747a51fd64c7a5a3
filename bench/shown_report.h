#pragma once

// Tells the startup harness when the window is on screen: the monotonic clock
// in nanoseconds, written to the descriptor named by BENCH_SHOWN_FD. The clock
// is shared by all processes, so the harness subtracts its own start reading.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace bench {

inline void reportShown()
{
    const char* fdText = std::getenv("BENCH_SHOWN_FD");
    if (fdText == nullptr)
        return;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t ns = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    [[maybe_unused]] const ssize_t written = ::write(std::atoi(fdText), &ns, sizeof ns);
}

} // namespace bench
