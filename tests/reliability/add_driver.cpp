// Runs the bookmark core from outside the test process: two copies at once, or
// one whose add may hang or run away, which the test can then stop.
//
//   add_driver FILE POLICY COUNT PREFIX [FSIZE]
//
// Adds COUNT entries with the URLs PREFIX0, PREFIX1, ... and the description
// "d" at 2000-01-01 00:00:00, after one byte (or end of input) arrives on
// stdin, so that several copies can be started together. POLICY is Never, Once
// or Always (coresupport::policyWord).
// FSIZE caps the size of the files it writes. Prints the message of each add
// that fails; the exit code is the number of failed adds (at most 100).

#include "bookmark_file.h"
#include "core_fixture.h"
#include "fixed_clock.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    const auto policy =
        argc == 5 || argc == 6 ? coresupport::policyFromWord(argv[2]) : std::nullopt;
    if (!policy) {
        std::fprintf(stderr, "usage: add_driver FILE Never|Once|Always COUNT PREFIX [FSIZE]\n");
        return 101;
    }
    if (argc == 6) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[5], nullptr, 10);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        const rlimit capped{limit, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    bookmarks::AddRequest request = coresupport::request("", "d", *policy, argv[1]);
    const int count = std::atoi(argv[3]);

    char gate = 0;
    (void)!::read(STDIN_FILENO, &gate, 1);

    const bookmarks::FixedClock clock;
    bool backedUp = false;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        request.url = argv[4] + std::to_string(i);
        const bookmarks::AddResult result = bookmarks::addItem(request, backedUp, clock);
        if (!result.added()) {
            std::printf("%s\n", result.message.c_str());
            ++failures;
        }
    }
    std::fflush(stdout);
    return failures > 100 ? 100 : failures;
}
