// Runs a program under ptrace and counts its steps, the system calls that change a
// file (or flush one), in the order they come; then lists them, or kills the program
// or stops it at one of them. A test walks a kill over every step this way, from a
// list taken in the same run, so the walk follows the code when it changes.
//
//   fault_step [--calls NAME,...] --list FILE -- PROGRAM ARG...
//   fault_step [--calls NAME,...] --kill N -- PROGRAM ARG...
//   fault_step [--calls NAME,...] --stop N -- PROGRAM ARG...
//
// Steps count from 1. A write of a regular file that spans a page boundary is two
// steps: the call, and the point inside it after the bytes up to the first boundary
// ("pwrite64+page"), which the tracer makes by shortening the call and stopping at
// its return; the program then writes the rest as it would after any short write.
// --list writes "N CALL PATH" for each step to FILE. --kill sends SIGKILL as step N
// begins, so its call never runs (inside a write: once the first part is written).
// --stop holds the program there, says "fault_step: stopped at N CALL PATH" on
// stderr and lets it go on once a byte or the end of input arrives on stdin.
// --calls counts every call of those names instead, whatever it works on.
//
// The program's stdin is /dev/null; its stdout and stderr are the tracer's; it runs
// without LeakSanitizer's check (ASAN_OPTIONS detect_leaks=0), which needs ptrace. The exit
// code is the program's (128 + the signal that ended it), or 125 when step N never
// came, 124 on a usage or tracing error.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How a call's target is found and whether it counts.
enum class Kind {
    Write,     // fd in arg 0, a regular file; count in arg 2; pwrite's offset in arg 3
    CopyRange, // copy_file_range: out fd in arg 2, its offset pointer in arg 3, count in arg 4
    OnFd,      // a regular file or folder in arg 0
    OnPath,    // always
    Open,      // with O_CREAT, O_TRUNC or O_TMPFILE; flags in arg `flagsArg`
};

struct Call {
    Call(const char* callName, long callNumber, Kind callKind, int path = -1, int flags = -1)
        : name(callName), number(callNumber), kind(callKind), pathArg(path), flagsArg(flags)
    {
    }
    const char* name;
    long number;
    Kind kind;
    int pathArg;  // the argument holding a path, for the list
    int flagsArg; // Open: the flags
};

// The calls that change a file, its name or its attributes, or flush it.
const std::vector<Call>& knownCalls()
{
    static const std::vector<Call> calls = {
#define TS_CALL(name, kind, ...) Call(#name, SYS_##name, Kind::kind __VA_OPT__(, ) __VA_ARGS__)
#ifdef SYS_open
        TS_CALL(open, Open, 0, 1),
        TS_CALL(creat, OnPath, 0),
        TS_CALL(rename, OnPath, 1),
        TS_CALL(link, OnPath, 1),
        TS_CALL(symlink, OnPath, 1),
        TS_CALL(unlink, OnPath, 0),
        TS_CALL(mkdir, OnPath, 0),
        TS_CALL(rmdir, OnPath, 0),
        TS_CALL(chmod, OnPath, 0),
        TS_CALL(chown, OnPath, 0),
        TS_CALL(lchown, OnPath, 0),
        TS_CALL(mknod, OnPath, 0),
#endif
        TS_CALL(openat, Open, 1, 2),
        TS_CALL(openat2, Open, 1, 2),
        TS_CALL(write, Write),
        TS_CALL(pwrite64, Write),
        TS_CALL(writev, Write),
        TS_CALL(pwritev, Write),
        TS_CALL(pwritev2, Write),
        TS_CALL(copy_file_range, CopyRange),
        TS_CALL(sendfile, OnFd),
        TS_CALL(ftruncate, OnFd),
        TS_CALL(fallocate, OnFd),
        TS_CALL(fsync, OnFd),
        TS_CALL(fdatasync, OnFd),
        TS_CALL(sync_file_range, OnFd),
        TS_CALL(syncfs, OnFd),
        TS_CALL(fsetxattr, OnFd),
        TS_CALL(fremovexattr, OnFd),
        TS_CALL(fchmod, OnFd),
        TS_CALL(fchown, OnFd),
        TS_CALL(truncate, OnPath, 0),
        TS_CALL(renameat, OnPath, 3),
        TS_CALL(renameat2, OnPath, 3),
        TS_CALL(linkat, OnPath, 3),
        TS_CALL(symlinkat, OnPath, 2),
        TS_CALL(unlinkat, OnPath, 1),
        TS_CALL(mkdirat, OnPath, 1),
        TS_CALL(mknodat, OnPath, 1),
        TS_CALL(fchmodat, OnPath, 1),
        TS_CALL(fchownat, OnPath, 1),
        TS_CALL(setxattr, OnPath, 0),
        TS_CALL(lsetxattr, OnPath, 0),
        TS_CALL(removexattr, OnPath, 0),
        TS_CALL(lremovexattr, OnPath, 0),
#undef TS_CALL
    };
    return calls;
}

// A call for --calls: one of those above, or a few more that change nothing.
std::optional<Call> namedCall(const std::string& name)
{
    static const std::vector<Call> extra = {
        Call("flock", SYS_flock, Kind::OnFd),
        Call("close", SYS_close, Kind::OnFd),
        Call("read", SYS_read, Kind::OnFd),
        Call("pread64", SYS_pread64, Kind::OnFd),
    };
    for (const std::vector<Call>* calls : {&knownCalls(), &extra}) {
        for (const Call& call : *calls) {
            if (name == call.name)
                return call;
        }
    }
    return std::nullopt;
}

std::string procPath(pid_t tid, const char* what, std::uint64_t fd)
{
    return "/proc/" + std::to_string(tid) + "/" + what + "/" + std::to_string(fd);
}

std::string fdTarget(pid_t tid, std::uint64_t fd)
{
    char buffer[4096];
    const ssize_t n = ::readlink(procPath(tid, "fd", fd).c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("?") : std::string(buffer, std::size_t(n));
}

std::optional<struct stat> fdStat(pid_t tid, std::uint64_t fd)
{
    struct stat st {};
    if (::stat(procPath(tid, "fd", fd).c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

bool regularOrFolder(pid_t tid, std::uint64_t fd)
{
    const auto st = fdStat(tid, fd);
    return st && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode));
}

// A memfd is a regular file too, but of no file system.
bool regular(pid_t tid, std::uint64_t fd)
{
    const auto st = fdStat(tid, fd);
    return st && S_ISREG(st->st_mode) && !fdTarget(tid, fd).starts_with("/memfd:");
}

// The fd's position and flags, from /proc/TID/fdinfo.
std::pair<std::uint64_t, std::uint64_t> fdPositionAndFlags(pid_t tid, std::uint64_t fd)
{
    std::ifstream info(procPath(tid, "fdinfo", fd));
    std::string key;
    std::uint64_t pos = 0;
    std::uint64_t flags = 0;
    while (info >> key) {
        if (key == "pos:")
            info >> pos;
        else if (key == "flags:")
            info >> std::oct >> flags >> std::dec;
    }
    return {pos, flags};
}

bool readMemory(pid_t tid, std::uint64_t address, void* to, std::size_t size)
{
    iovec local{to, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(tid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

std::string readString(pid_t tid, std::uint64_t address)
{
    std::string text;
    char c = 0;
    while (text.size() < 4096 && readMemory(tid, address + text.size(), &c, 1) && c != '\0')
        text += c;
    return text;
}

struct Found {
    const Call* call = nullptr;
    std::string path;
    // Bytes up to the first page boundary, when the write spans one.
    std::optional<std::uint64_t> firstPart;
};

// The step a call entry makes, if any.
std::optional<Found> classify(pid_t tid, const __ptrace_syscall_info& info, bool namedOnly,
                              const std::map<long, Call>& named)
{
    const auto nr = long(info.entry.nr);
    const std::uint64_t* args = info.entry.args;
    if (namedOnly) {
        const auto call = named.find(nr);
        if (call == named.end())
            return std::nullopt;
        return Found{&call->second,
                     call->second.pathArg >= 0 ? readString(tid, args[call->second.pathArg])
                                               : fdTarget(tid, args[0]),
                     std::nullopt};
    }
    const auto call = std::find_if(knownCalls().begin(), knownCalls().end(),
                                   [nr](const Call& c) { return c.number == nr; });
    if (call == knownCalls().end())
        return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto split = [page](std::uint64_t pos, std::uint64_t count) {
        const std::uint64_t first = std::uint64_t(page) - pos % std::uint64_t(page);
        return count > first ? std::optional<std::uint64_t>(first) : std::nullopt;
    };
    switch (call->kind) {
    case Kind::Write: {
        if (!regular(tid, args[0]))
            return std::nullopt;
        Found found{&*call, fdTarget(tid, args[0]), std::nullopt};
        if (nr == SYS_write || nr == SYS_pwrite64) {
            auto [pos, flags] = fdPositionAndFlags(tid, args[0]);
            if (nr == SYS_pwrite64)
                pos = args[3];
            else if ((flags & O_APPEND) != 0)
                pos = std::uint64_t(fdStat(tid, args[0])->st_size);
            found.firstPart = split(pos, args[2]);
        }
        return found;
    }
    case Kind::CopyRange: {
        if (!regular(tid, args[2]))
            return std::nullopt;
        Found found{&*call, fdTarget(tid, args[2]), std::nullopt};
        std::uint64_t out = fdPositionAndFlags(tid, args[2]).first;
        std::uint64_t in = fdPositionAndFlags(tid, args[0]).first;
        if (args[3] != 0)
            readMemory(tid, args[3], &out, sizeof out);
        if (args[1] != 0)
            readMemory(tid, args[1], &in, sizeof in);
        const auto source = fdStat(tid, args[0]);
        const std::uint64_t left =
            source && std::uint64_t(source->st_size) > in ? std::uint64_t(source->st_size) - in : 0;
        found.firstPart = split(out, std::min<std::uint64_t>(args[4], left));
        return found;
    }
    case Kind::OnFd:
        if (!regularOrFolder(tid, args[0]))
            return std::nullopt;
        return Found{&*call, fdTarget(tid, args[0]), std::nullopt};
    case Kind::OnPath:
        return Found{&*call, readString(tid, args[call->pathArg]), std::nullopt};
    case Kind::Open: {
        std::uint64_t flags = args[call->flagsArg];
        if (nr == SYS_openat2 && !readMemory(tid, args[2], &flags, sizeof flags))
            flags = 0;
        if ((flags & (O_CREAT | O_TRUNC | (O_TMPFILE & ~O_DIRECTORY))) == 0)
            return std::nullopt;
        return Found{&*call, readString(tid, args[call->pathArg]), std::nullopt};
    }
    }
    return std::nullopt;
}

// Sets argument `index` of the call a tracee stopped at.
bool setArgument(pid_t tid, int index, std::uint64_t value)
{
    user_regs_struct regs{};
    iovec io{&regs, sizeof regs};
    if (::ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &io) != 0)
        return false;
#if defined(__x86_64__)
    unsigned long long* const slots[] = {&regs.rdi, &regs.rsi, &regs.rdx,
                                         &regs.r10, &regs.r8,  &regs.r9};
    *slots[index] = value;
#elif defined(__aarch64__)
    regs.regs[index] = value;
#else
    return false;
#endif
    return ::ptrace(PTRACE_SETREGSET, tid, NT_PRSTATUS, &io) == 0;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: fault_step [--calls NAME,...] --list FILE|--kill N|--stop N "
                         "-- PROGRAM ARG...\n");
    std::exit(124);
}

} // namespace

int main(int argc, char* argv[])
{
    std::string listFile;
    long target = 0;
    bool stop = false;
    std::map<long, Call> named;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string option = argv[at];
        if (at + 1 >= argc)
            usage();
        const char* value = argv[++at];
        if (option == "--list") {
            listFile = value;
        } else if (option == "--kill" || option == "--stop") {
            target = std::strtol(value, nullptr, 10);
            stop = option == "--stop";
            if (target < 1)
                usage();
        } else if (option == "--calls") {
            std::stringstream names(value);
            for (std::string name; std::getline(names, name, ',');) {
                const auto call = namedCall(name);
                if (!call) {
                    std::fprintf(stderr, "fault_step: unknown call %s\n", name.c_str());
                    return 124;
                }
                named.emplace(call->number, *call);
            }
        } else {
            usage();
        }
    }
    if (at + 1 >= argc || (listFile.empty() == (target == 0)))
        usage();
    char** const program = argv + at + 1;

    std::FILE* list = nullptr;
    if (!listFile.empty() && (list = std::fopen(listFile.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "fault_step: cannot write %s: %s\n", listFile.c_str(),
                     std::strerror(errno));
        return 124;
    }

    const pid_t child = ::fork();
    if (child < 0)
        return 124;
    if (child == 0) {
        // LeakSanitizer's check stops the program's threads with ptrace, which a
        // traced program cannot use: in a sanitizer build it would end every run.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(124);
        ::raise(SIGSTOP);
        ::execvp(program[0], program);
        std::fprintf(stderr, "fault_step: cannot run %s: %s\n", program[0], std::strerror(errno));
        _exit(124);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return 124;
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                         PTRACE_O_TRACEVFORK | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0 ||
        ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "fault_step: cannot trace: %s\n", std::strerror(errno));
        return 124;
    }

    std::set<pid_t> tracees{child};
    std::set<pid_t> faultAtExit; // shortened writes: the fault comes on their return
    std::string faultText;
    long steps = 0;
    int exitCode = 124;
    bool placed = false;
    const auto placeFault = [&](pid_t tid) {
        placed = true;
        if (!stop) {
            std::fprintf(stderr, "fault_step: killed at %s\n", faultText.c_str());
            ::kill(tid, SIGKILL);
            return;
        }
        std::fprintf(stderr, "fault_step: stopped at %s\n", faultText.c_str());
        std::fflush(stderr);
        char go = 0;
        (void)!::read(STDIN_FILENO, &go, 1);
    };
    while (!tracees.empty()) {
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            tracees.erase(tid);
            if (tid == child)
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int signal = WSTOPSIG(status);
        const int event = status >> 16;
        if (!tracees.contains(tid)) { // a new thread or child, stopped once before it runs
            tracees.insert(tid);
            signal = 0;
        } else if (event != 0) {
            signal = 0;
        } else if (signal == (SIGTRAP | 0x80)) {
            signal = 0;
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) {
                ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
                continue;
            }
            if (info.op == PTRACE_SYSCALL_INFO_EXIT && faultAtExit.erase(tid) != 0) {
                placeFault(tid);
            } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY && !placed) {
                const auto found = classify(tid, info, !named.empty(), named);
                if (found) {
                    const long call = ++steps;
                    const std::string text =
                        std::to_string(call) + " " + found->call->name + " " + found->path;
                    if (list)
                        std::fprintf(list, "%s\n", text.c_str());
                    if (call == target) {
                        faultText = text;
                        placeFault(tid);
                    }
                    if (found->firstPart && named.empty()) {
                        const long inside = ++steps;
                        const std::string insideText = std::to_string(inside) + " " +
                                                       found->call->name + "+page " + found->path;
                        if (list)
                            std::fprintf(list, "%s\n", insideText.c_str());
                        const int countArg = found->call->kind == Kind::CopyRange ? 4 : 2;
                        if (inside == target) {
                            if (!setArgument(tid, countArg, *found->firstPart)) {
                                std::fprintf(stderr, "fault_step: cannot shorten the call\n");
                                ::kill(tid, SIGKILL);
                            }
                            faultText = insideText;
                            faultAtExit.insert(tid);
                        }
                    }
                }
            }
        } else if (signal == SIGTRAP) {
            signal = 0; // exec's own trap
        }
        ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(long(signal)));
    }
    if (list)
        std::fclose(list);
    if (target != 0 && !placed) {
        std::fprintf(stderr, "fault_step: step %ld never came; the program made %ld steps\n",
                     target, steps);
        return 125;
    }
    return exitCode;
}
