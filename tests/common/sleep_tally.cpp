#include "sleep_tally.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <thread>

namespace {

std::atomic<long long> g_asked{0};
std::atomic<std::thread::id> g_thread{std::this_thread::get_id()};

// Writes the tally where the test asked for it, once the program ends.
struct Report {
    ~Report()
    {
        const char* path = std::getenv(faults::kSleptVariable);
        if (path == nullptr)
            return;
        if (FILE* file = std::fopen(path, "w")) {
            std::fprintf(file, "%lld\n", static_cast<long long>(faults::sleptSoFar().count()));
            std::fclose(file);
        }
    }
} g_report;

} // namespace

// Stands in for the C library's nanosleep in the program linked with it, and
// passes every call on to it.
extern "C" int nanosleep(const timespec* asked, timespec* left)
{
    using Real = int (*)(const timespec*, timespec*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "nanosleep"));
    if (asked != nullptr && std::this_thread::get_id() == g_thread.load())
        g_asked += static_cast<long long>(asked->tv_sec) * 1000000000 + asked->tv_nsec;
    return real(asked, left);
}

namespace faults {

void startSleepTally()
{
    g_thread = std::this_thread::get_id();
    g_asked = 0;
}

std::chrono::milliseconds sleptSoFar()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(g_asked.load()));
}

} // namespace faults
