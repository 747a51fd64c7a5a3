// Runs the bookmark core from outside the test process: two copies at once, or
// one whose add may hang or run away, which the test can then stop.
//
//   add_driver [--no-tmpfile] [--kill-at-ftruncate] [--fchmod-fails=ERRNO]
//              FILE POLICY COUNT PREFIX [FSIZE]
//
// Adds COUNT entries with the URLs PREFIX0, PREFIX1, ... and the description
// "d" at 2000-01-01 00:00:00, after one byte (or end of input) arrives on
// stdin, so that several copies can be started together. POLICY is Never, Once
// or Always (coresupport::policyWord). A PREFIX of "@" and a path is the bytes
// of that file, for URLs longer than a command line may be.
// FSIZE caps the size of the files it writes. --no-tmpfile gives every open of
// an unnamed file (O_TMPFILE) the answer of a file system that has none, so the
// backup takes its named temporary on any disk. --kill-at-ftruncate kills the
// driver at its first ftruncate: an add's cut to length, after its write.
// --fchmod-fails=ERRNO makes every fchmod fail with that errno. Prints
// the message of each add
// that fails; the exit code is the number of failed adds (at most 100).

#include "bookmark_file.h"
#include "core_fixture.h"
#include "fixed_clock.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0; // no filters here
#endif

// Installs a seccomp filter for this process and what it starts.
template <std::size_t N> bool installFilter(sock_filter (&code)[N])
{
    const sock_fprog program{static_cast<unsigned short>(N), code};
    return kArch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A seccomp filter: open and openat with O_TMPFILE fail with EOPNOTSUPP, as the
// kernel answers where the file system cannot make unnamed files; the rest passes.
bool refuseUnnamedFiles()
{
    constexpr unsigned kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
    // The low half of an argument on a little-endian machine.
    const auto flagsOf = [](unsigned arg) {
        return static_cast<unsigned>(offsetof(seccomp_data, args) + arg * sizeof(__u64));
    };
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
#ifdef SYS_open
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsOf(2)), // openat(dirfd, path, flags)
        BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsOf(1)), // open(path, flags)
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installFilter(code);
}

// A seccomp filter that answers every call of `number` with `action`.
bool answerCall(unsigned number, unsigned action)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return installFilter(code);
}

// Kills the process at its first ftruncate.
bool killAtFtruncate()
{
    return answerCall(SYS_ftruncate, SECCOMP_RET_KILL_PROCESS);
}

// fchmod fails with the errno that follows the option's name.
bool failFchmod(int err)
{
    return answerCall(SYS_fchmod,
                      SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA));
}

} // namespace

int main(int argc, char* argv[])
{
    // The options, in this order, each with its filter.
    const struct {
        const char* name;
        bool (*install)();
    } options[] = {{"--no-tmpfile", refuseUnnamedFiles}, {"--kill-at-ftruncate", killAtFtruncate}};
    for (const auto& option : options) {
        if (argc > 1 && std::strcmp(argv[1], option.name) == 0) {
            if (!option.install()) {
                std::fprintf(stderr, "add_driver: cannot set up %s: %s\n", option.name,
                             std::strerror(errno));
                return 102;
            }
            ++argv;
            --argc;
        }
    }
    constexpr std::string_view kFailFchmod{"--fchmod-fails="};
    if (argc > 1 && std::string_view(argv[1]).starts_with(kFailFchmod)) {
        if (!failFchmod(std::atoi(argv[1] + kFailFchmod.size()))) {
            std::fprintf(stderr, "add_driver: cannot set up %s: %s\n", argv[1],
                         std::strerror(errno));
            return 102;
        }
        ++argv;
        --argc;
    }
    const auto policy =
        argc == 5 || argc == 6 ? coresupport::policyFromWord(argv[2]) : std::nullopt;
    if (!policy) {
        std::fprintf(
            stderr,
            "usage: add_driver [--no-tmpfile] [--kill-at-ftruncate] [--fchmod-fails=ERRNO] FILE "
            "Never|Once|Always COUNT "
            "PREFIX [FSIZE]\n");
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
    std::string prefix = argv[4];
    if (prefix.starts_with('@')) {
        std::ifstream in(prefix.substr(1), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "add_driver: cannot read %s\n", argv[4] + 1);
            return 101;
        }
        prefix.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    char gate = 0;
    (void)!::read(STDIN_FILENO, &gate, 1);

    const bookmarks::FixedClock clock;
    bool backedUp = false;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        request.url = prefix + std::to_string(i);
        const bookmarks::AddResult result = bookmarks::addItem(request, backedUp, clock);
        if (!result.added()) {
            std::printf("%s\n", result.message.c_str());
            ++failures;
        }
    }
    std::fflush(stdout);
    return failures > 100 ? 100 : failures;
}
