// Starts each program many times, interleaved, and records how long it takes
// from the fork to the window being on screen and the peak resident memory the
// kernel reports for it. Kept apart from the file benchmarks and small: a
// child's peak memory counts the parent's memory at the fork.
//
// startup-harness --work DIR --runs N --out FILE [--alike A,B] NAME=PROGRAM...
//
// --alike A,B fails the run unless programs A and B describe their windows
// alike (size, caption font, menus): a baseline must show the same kind of window.

#include "bookmark_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kShownFd = 3;
constexpr int kWarmUpRuns = 2;
// Set here for every start; a display from the caller's session must not leak in.
constexpr const char* kReplaced[] = {"XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=",
                                     "BENCH_SHOWN_FD=",  "DISPLAY=",         "WAYLAND_DISPLAY="};

struct Program {
    std::string name;
    std::string path;
    std::vector<double> shown;  // seconds from fork to the window on screen
    std::vector<double> exited; // seconds from fork to the process reaped
    std::vector<long> peakKiB;
    std::string window; // as the program described it in its report
};

std::int64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

template <typename T> T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A fresh settings folder per start, naming an existing bookmark file, so the
// program goes straight to its window.
std::filesystem::path freshConfig(const std::filesystem::path& work, int run,
                                  const std::filesystem::path& bookmarks)
{
    const auto config = work / ("config-" + std::to_string(run));
    std::filesystem::create_directories(config / "Tapstash");
    writeFile(config / "Tapstash" / "Tapstash.ini",
              "[General]\nBookMarksFile=" + bookmarks.string() + "\nReadClipBoard=No\n");
    return config;
}

std::vector<std::string> childEnvironment(const std::filesystem::path& config,
                                          const std::filesystem::path& runtime)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto replaced = [&entry](const char* name) { return entry.rfind(name, 0) == 0; };
        if (std::none_of(std::begin(kReplaced), std::end(kReplaced), replaced))
            env.push_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("BENCH_SHOWN_FD=" + std::to_string(kShownFd));
    return env;
}

// Moves a close-on-exec descriptor above the ones the child is given.
int aboveReportFd(int fd)
{
    if (fd > kShownFd)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kShownFd + 1);
    ::close(fd);
    if (moved < 0)
        throw std::runtime_error("fcntl failed");
    return moved;
}

// One start: fork, exec, wait for the shown report and the exit.
void startOnce(Program& program, const std::filesystem::path& work, int run,
               const std::filesystem::path& bookmarks, int logFd, bool record)
{
    const auto config = freshConfig(work, run, bookmarks);
    const auto runtime = work / "runtime";
    const std::vector<std::string> env = childEnvironment(config, runtime);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.path.c_str()), nullptr};

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The child's dup2 onto the report descriptor must not land on one of its sources.
    pipeFds[1] = aboveReportFd(pipeFds[1]);

    const std::int64_t start = monotonicNs();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy.
        ::dup2(pipeFds[1], kShownFd);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        if (::chdir(work.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);

    // One line: the shown reading, then the window's description.
    std::string report;
    char buffer[512];
    while (report.find('\n') == std::string::npos) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    const std::size_t space = report.find(' ');
    const std::size_t lineEnd = report.find('\n');
    const bool reported =
        space != std::string::npos && lineEnd != std::string::npos && space < lineEnd;
    const std::int64_t shownAt = reported ? std::strtoll(report.c_str(), nullptr, 10) : 0;

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("wait4 failed");
    }
    const std::int64_t end = monotonicNs();

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !reported) {
        const std::string how = WIFEXITED(status)
                                    ? "exit code " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status));
        throw std::runtime_error(program.name + " (" + program.path + ") ended with " + how +
                                 (reported ? "" : " without showing its window") + "; see " +
                                 (work / "startup.log").string());
    }
    if (record) {
        program.shown.push_back(static_cast<double>(shownAt - start) * 1e-9);
        program.exited.push_back(static_cast<double>(end - start) * 1e-9);
        program.peakKiB.push_back(usage.ru_maxrss);
        program.window = report.substr(space + 1, lineEnd - space - 1);
    }
    std::filesystem::remove_all(config);
}

const Program& named(const std::vector<Program>& programs, const std::string& name)
{
    for (const auto& p : programs)
        if (p.name == name)
            return p;
    throw std::runtime_error("--alike names " + name + ", which is not one of the programs");
}

// A ratio against a different window would say nothing about Tapstash.
void checkAlike(const std::vector<Program>& programs, const std::string& pair)
{
    const std::size_t comma = pair.find(',');
    if (comma == std::string::npos)
        throw std::runtime_error("--alike takes two names: A,B");
    const Program& a = named(programs, pair.substr(0, comma));
    const Program& b = named(programs, pair.substr(comma + 1));
    if (a.window != b.window)
        throw std::runtime_error(a.name + " showed \"" + a.window + "\" but " + b.name +
                                 " showed \"" + b.window + "\": not the same kind of window");
}

} // namespace

int main(int argc, char* argv[])
{
    std::filesystem::path work;
    std::string out;
    int runs = 20;
    std::string alike;
    std::vector<Program> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--alike" && i + 1 < argc) {
            alike = argv[++i];
        } else if (const auto eq = arg.find('='); eq != std::string::npos && arg[0] != '-') {
            programs.push_back({arg.substr(0, eq), arg.substr(eq + 1), {}, {}, {}, {}});
        } else {
            work.clear();
            break;
        }
    }
    if (work.empty() || out.empty() || programs.empty()) {
        std::cerr << "usage: " << argv[0]
                  << " --work DIR --runs N --out FILE [--alike A,B] NAME=PROGRAM...\n";
        return 2;
    }

    try {
        std::filesystem::create_directories(work / "runtime");
        std::filesystem::permissions(work / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        work = std::filesystem::absolute(work);
        const auto bookmarks = work / "bookmark.htm";
        writeFile(bookmarks,
                  "<HTML>\r\n<TITLE>Bookmarks</TITLE>\r\n<H1>Bookmarks</H1>\r\n<DL><p>\r\n"
                  "<DT><A HREF=\"https://example.org/\" ADD_DATE=\"1700000000\">"
                  "Example</A>\r\n" +
                      std::string(bookmarks::kTail));
        const int opened =
            ::open((work / "startup.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (opened < 0)
            throw std::runtime_error("cannot open the log");
        const int logFd = aboveReportFd(opened);

        // Interleaved, so drift on a shared machine falls on every program alike.
        int run = 0;
        for (int round = 0; round < kWarmUpRuns + runs; ++round)
            for (auto& program : programs)
                startOnce(program, work, run++, bookmarks, logFd, round >= kWarmUpRuns);
        ::close(logFd);
        if (!alike.empty())
            checkAlike(programs, alike);

        std::ofstream table(out);
        for (const auto& p : programs)
            table << p.name << '\t' << p.shown.size() << '\t' << median(p.shown) << '\t'
                  << median(p.exited) << '\t' << median(p.peakKiB) << '\t' << p.window << '\n';
        if (!table)
            throw std::runtime_error("cannot write " + out);
    } catch (const std::exception& e) {
        std::cerr << "startup-harness: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
