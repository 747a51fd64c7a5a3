// Runs the file benchmarks, then prints one table of medians and the ratios
// taken within this run, the startup figures included.
//
// tapstash-bench --work=DIR [--startup=FILE] [--log=FILE]
//                [--reflink=MOUNT | --reflink-skipped=WHY] [benchmark flags]
//
// --reflink names a mounted file system with reflinks (XFS, btrfs) for the row
// whose backup shares the file's blocks; --reflink-skipped says why there is none.

#include "add_cases.h"
#include "bench_files.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Sends the usual console report to the log and keeps any failure.
class Collector final : public benchmark::ConsoleReporter {
public:
    // OO_None turns off colour and tabular counters, so the report stays plain text when it goes
    // to a log file.
    Collector() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The key is the name the case was registered under, such as "add/1024", without the
        // iteration and repetition suffixes the console shows. It has to match the key used by
        // bench::samples(), since median() looks in both with one name. A second error under the
        // same name replaces the first.
        for (const Run& run : runs)
            if (run.error_occurred)
                m_errors[run.run_name.function_name] = run.error_message;
        ConsoleReporter::ReportRuns(runs);
    }

    // The median over every timed run of the case; empty when it did not run
    // or failed (the failures are listed below the table).
    std::optional<double> median(const std::string& name) const
    {
        // Works on a copy, because samples() hands out the stored list in the order the adds ran
        // and sorting must not disturb it.
        std::vector<double> v = bench::samples(name);
        // A failed case gives no median even if some of its adds were timed before the error.
        if (v.empty() || m_errors.count(name) != 0)
            return std::nullopt;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        // The 9 samples of the backup case give v[4]; the 1500 of an add case (50 iterations, 30
        // repetitions) give the mean of v[749] and v[750].
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    const std::map<std::string, std::string>& errors() const { return m_errors; }

private:
    std::map<std::string, std::string> m_errors;
};

struct Startup {
    int runs = 0;
    double shown = 0; // seconds
    double exited = 0;
    double peakKiB = 0;
    std::string window; // the window as the program described it
};

// Reads one program per line: its name, a tab, four numbers (runs, seconds to shown, seconds to
// exit, peak KiB), one separator, then the window text to the end of the line. A line whose
// numbers don't parse is skipped, and a repeated name keeps its last line. A file that can't be
// opened gives an empty map, which the table shows as "not built" and "not run".
std::map<std::string, Startup> readStartup(const std::string& path)
{
    std::map<std::string, Startup> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        Startup s;
        if (std::getline(fields, name, '\t') &&
            fields >> s.runs >> s.shown >> s.exited >> s.peakKiB) {
            // Steps over the single separator after the last number; without this the window text
            // would begin with it.
            fields.ignore(1);
            std::getline(fields, s.window);
            result[name] = s;
        }
    }
    return result;
}

std::string fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string seconds(std::optional<double> s)
{
    if (!s)
        return "not run";
    if (*s < 1e-3)
        return fixed(*s * 1e6, 1) + " µs";
    if (*s < 1.0)
        return fixed(*s * 1e3, 2) + " ms";
    return fixed(*s, 2) + " s";
}

std::string mebibytes(double kib)
{
    return fixed(kib / 1024.0, 1) + " MiB";
}

// One table line, with its cells already turned into text. Rows are filled by position, so the
// order of the fields must match the initialisers in printTable().
struct Row {
    std::string number;
    std::string measure;
    std::string size;
    std::string median;
    std::string against;
    std::string againstMedian;
    std::string ratio;
    std::string target;
};

// "1.15", "1.3", "3": as many decimals as the limit has.
std::string limitText(double limit)
{
    // 1.5 becomes "1.50" and then "1.5"; 3 becomes "3.00", then "3." and then "3". The point stops
    // the loop, so zeros before it survive. A limit with more than two decimals would be shown
    // rounded.
    std::string text = fixed(limit, 2);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return "≤ " + text;
}

void addRatio(Row& row, std::optional<double> value, std::optional<double> base,
              std::optional<double> limit)
{
    // With either median absent, or a base that can't be divided by, the row still names its limit
    // but carries no verdict.
    if (!value || !base || *base <= 0) {
        row.ratio = "—";
        row.target = limit ? limitText(*limit) : "";
        return;
    }
    const double ratio = *value / *base;
    row.ratio = ratio >= 100 ? fixed(ratio, 0) : fixed(ratio, 2);
    // The verdict uses the unrounded ratio: 1.304 against a limit of 1.3 prints as 1.30 and is
    // still missed. Without a limit the target cell stays empty.
    if (limit)
        row.target = limitText(*limit) + (ratio <= *limit ? " holds" : " **missed**");
}

void printTable(const Collector& results, const std::map<std::string, Startup>& startup,
                const std::string& reflinkSkipped)
{
    using namespace bench;
    std::vector<Row> rows;
    const auto& sizes = addSizes();
    // Relies on addSizes() being in ascending order: the first size is the base of each series and
    // the last is the one held to the limit.
    const off_t smallest = sizes.front();
    const off_t largest = sizes.back();

    // One row per size, but only the largest is compared, with the smallest as its base. The limit
    // thus bounds how much the time may grow between a 1 KiB file and one of 1 GiB.
    auto sizeSeries = [&](const std::string& number, const std::string& measure,
                          std::string (*name)(off_t), double limit) {
        for (const off_t size : sizes) {
            Row row{number, measure, sizeLabel(size), seconds(results.median(name(size))), "", "",
                    "",     ""};
            if (size == largest) {
                row.against = "the same at " + sizeLabel(smallest);
                row.againstMedian = seconds(results.median(name(smallest)));
                addRatio(row, results.median(name(size)), results.median(name(smallest)), limit);
            }
            rows.push_back(row);
        }
    };
    sizeSeries("1", "add, flush included (core, backup never)", addName, 1.5);
    // The 230 is the length of kLongClosing in add_cases.cpp: 19 bytes up to the spaces, 200
    // spaces, then 11. Change the two together.
    sizeSeries("1",
               "the same, the file ending in 230 bytes of closing markup (search, cut to length)",
               searchedAddName, 1.5);
    // The calls listed are those addNoFlush() makes, so this text has to follow any change there.
    sizeSeries("1", "add without flush: open, flock, fstat, fstatfs, 2 preads, pwrite (CPU cost)",
               noFlushName, 1.5);

    // One case against another measured in the same run.
    const auto compared = [&](const std::string& number, const std::string& measure, off_t size,
                              const std::string& name, const std::string& against,
                              const std::string& baseName, std::optional<double> limit) {
        Row row{number,
                measure,
                sizeLabel(size),
                seconds(results.median(name)),
                against,
                seconds(results.median(baseName)),
                "",
                ""};
        addRatio(row, results.median(name), results.median(baseName), limit);
        rows.push_back(row);
    };
    for (const off_t size : sizes)
        compared("2", "add, flush included (core, backup never)", size, addName(size),
                 "two pwrite + fsync pairs: a record's size, then the same bytes",
                 journaledWriteName(size), 1.3);
    // For information: the one-flush floor, which no update that survives a power cut
    // in place can reach.
    for (const off_t size : sizes)
        compared("2", "add, flush included (core, backup never)", size, addName(size),
                 "one pwrite of the same bytes + fsync", rawWriteName(size), std::nullopt);
    // Here the add is the base, so the ratio tells how many times longer the whole-file rewrite
    // takes.
    for (const off_t size : sizes)
        compared("3", "rewrite the whole file to insert the entry, + fsync", size,
                 rewriteName(size), "add, flush included (core)", addName(size), std::nullopt);
    // Both cases call sync() before each timed run, so neither pays for writes left over from the
    // one before.
    compared("4", "add under backup always (copy to bookmark.bak)", backupSize(),
             alwaysName(backupSize()), "/bin/cp of the same file + fsync of the copy",
             cpName(backupSize()), 1.2);
    // Adds a time row and a memory row setting "tapstash" against the program called baseKey in
    // the startup file. If either is absent its cell says so and the ratio becomes a dash.
    const auto startupRows = [&](const std::string& baseKey, const std::string& baseName,
                                 std::optional<double> timeLimit,
                                 std::optional<double> memoryLimit) {
        const auto app = startup.find("tapstash");
        const auto base = startup.find(baseKey);
        const bool haveApp = app != startup.end();
        const bool haveBase = base != startup.end();
        Row time{"5",      "start to main window shown (offscreen)",
                 "",       haveApp ? seconds(app->second.shown) : "not built",
                 baseName, haveBase ? seconds(base->second.shown) : "not run",
                 "",       ""};
        addRatio(time, haveApp ? std::optional(app->second.shown) : std::nullopt,
                 haveBase ? std::optional(base->second.shown) : std::nullopt, timeLimit);
        Row memory{"5",      "peak resident memory of that start",
                   "",       haveApp ? mebibytes(app->second.peakKiB) : "not built",
                   baseName, haveBase ? mebibytes(base->second.peakKiB) : "not run",
                   "",       ""};
        addRatio(memory, haveApp ? std::optional(app->second.peakKiB) : std::nullopt,
                 haveBase ? std::optional(base->second.peakKiB) : std::nullopt, memoryLimit);
        rows.push_back(time);
        rows.push_back(memory);
    };
    startupRows("window", "plain Qt program showing the same kind of window", 1.15, 1.10);
    // Not targets: what the bare toolkit costs, and what any caption adds to it.
    startupRows("minimal", "Qt program showing one empty QWidget", std::nullopt, std::nullopt);
    startupRows("label", "Qt program showing one QLabel (fonts set up)", std::nullopt,
                std::nullopt);
    // A skip reason leaves the row out; main() supplies one whenever no mount was named, so the
    // table has either the row or the reason.
    if (reflinkSkipped.empty())
        compared("6",
                 "add under backup always, on XFS with reflinks (the backup shares the blocks)",
                 backupSize(), reflinkAlwaysName(backupSize()),
                 "the same add under backup never, same file system",
                 reflinkNeverName(backupSize()), 3.0);

    std::cout << "| # | measure | size | median | against | its median | ratio | target |\n"
              << "|---|---|---|--:|---|--:|--:|---|\n";
    for (const Row& r : rows)
        std::cout << "| " << r.number << " | " << r.measure << " | " << r.size << " | " << r.median
                  << " | " << r.against << " | " << r.againstMedian << " | " << r.ratio << " | "
                  << r.target << " |\n";
    // The harness has checked that the two agree.
    if (const auto window = startup.find("window");
        window != startup.end() && startup.count("tapstash") != 0)
        std::cout << "\nRow 5 windows, both: " << window->second.window << '\n';
    if (!reflinkSkipped.empty())
        std::cout << "\nRow 6 skipped: " << reflinkSkipped << '\n';
    for (const auto& [name, message] : results.errors())
        std::cout << "\nfailed: " << name << ": " << message << '\n';
}

// Takes out each "flag=value" and closes the gap in argv, so that the benchmark library never sees
// it and can't reject it as unknown. The last value wins; an empty result means absent or given
// empty.
std::string takeFlag(int& argc, char** argv, const std::string& flag)
{
    std::string value;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The "=" is part of the match, which keeps "--reflink" from also taking
        // "--reflink-skipped=WHY".
        if (arg.rfind(flag + "=", 0) == 0)
            value = arg.substr(flag.size() + 1);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
}

} // namespace

int main(int argc, char* argv[])
{
    // Made absolute: the run works from inside its folder.
    const auto absolute = [](const std::string& path) {
        // An empty path stays empty, since that is how the code below tells that a flag was not
        // given.
        return path.empty() ? path : std::filesystem::absolute(path).string();
    };
    const std::string work = absolute(takeFlag(argc, argv, "--work"));
    const std::string startupFile = absolute(takeFlag(argc, argv, "--startup"));
    const std::string logFile = absolute(takeFlag(argc, argv, "--log"));
    const std::string reflink = absolute(takeFlag(argc, argv, "--reflink"));
    std::string reflinkSkipped = takeFlag(argc, argv, "--reflink-skipped");
    if (reflink.empty() && reflinkSkipped.empty())
        reflinkSkipped = "no --reflink folder given";
    // Initialize() removes the flags it knows, so whatever is left after it is a mistake and ends
    // in the usage text.
    benchmark::Initialize(&argc, argv);
    if (work.empty() || benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::cerr << "usage: " << argv[0]
                  << " --work=DIR [--startup=FILE] [--log=FILE]"
                     " [--reflink=MOUNT | --reflink-skipped=WHY] [benchmark flags]\n";
        return 2;
    }

    int status = 0;
    try {
        bench::setWorkDir(work);
        if (!reflink.empty())
            bench::setReflinkDir(reflink);
        // The backup lands in the current folder.
        if (::chdir(bench::workDir().c_str()) != 0)
            throw std::runtime_error("cannot enter " + bench::workDir());
        // Comes after both folders are set: the cases store the folder names now, and the reflink
        // cases are registered only if reflinkDir() is not empty.
        bench::registerCases();

        // Declared before the collector, which keeps a pointer to it. Opened for appending, so the
        // reports of earlier runs stay.
        std::ofstream log;
        if (!logFile.empty())
            log.open(logFile, std::ios::app);
        Collector collector;
        // Without an open log the report goes to std::clog, leaving standard output to the table
        // alone.
        collector.SetOutputStream(log.is_open() ? &log : &std::clog);
        collector.SetErrorStream(log.is_open() ? &log : &std::clog);
        benchmark::RunSpecifiedBenchmarks(&collector);
        printTable(collector,
                   startupFile.empty() ? std::map<std::string, Startup>{}
                                       : readStartup(startupFile),
                   reflinkSkipped);
        // Only failed cases change the exit status; a missed target is just marked in the table.
        status = collector.errors().empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "tapstash-bench: " << e.what() << '\n';
        status = 1;
    }
    // Placed after the try block so that the files also go when the run ended in an exception
    // caught above.
    bench::removeFiles();
    benchmark::Shutdown();
    return status;
}
