/*
 * Sorts a command line into help, version, Qt's options and operands, and prints the answers that
 * need no window. Both parse and qtOptionValue walk argv with qtArgument, which tells how many
 * arguments a Qt option spans, so the two agree on which argument is a value. The answer functions
 * hand parse's Request to answerOwn, which prints through answer and gives an exit code, or
 * nothing when the program should run. No state is kept between calls.
 */
#include "command_line.h"

#include "identity.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace cli {

namespace {

// The options Qt 6.4's QApplication takes out of argv on Linux (xcb and
// Wayland), each also spelt with two dashes.
enum class Value {
    None,
    // The next argument, when there is one.
    Next,
    // "-name=value", or the next argument; alone at the end it is not Qt's.
    JoinedOrNext,
};

struct QtOption {
    std::string_view name;
    Value value;
};

// Names stand without dashes. Their order does not matter: "-stylesheet=a" begins with "style"
// too, but what follows that is "sheet=a", not "=", so only the longer name matches.
constexpr QtOption kQtOptions[] = {
    {"platform", Value::Next},
    {"platformpluginpath", Value::Next},
    {"platformtheme", Value::Next},
    {"plugin", Value::Next},
    {"qwindowgeometry", Value::Next},
    {"geometry", Value::Next},
    {"qwindowtitle", Value::Next},
    {"title", Value::Next},
    {"qwindowicon", Value::Next},
    {"icon", Value::Next},
    {"session", Value::Next},
    {"display", Value::Next},
    {"name", Value::Next},
    {"visual", Value::Next},
    {"qmljsdebugger", Value::JoinedOrNext},
    {"style", Value::JoinedOrNext},
    {"stylesheet", Value::JoinedOrNext},
    {"reverse", Value::None},
    {"widgetcount", Value::None},
    {"testability", Value::None},
    {"nograb", Value::None},
    {"dograb", Value::None},
    {"qdevel", Value::None},
};

// The Qt option an argument is, and how many arguments it spans with its
// value: itself and the next, or itself alone. No option and 0 when it is
// none of Qt's.
struct QtArgument {
    // Points into kQtOptions, which has static storage, so it stays valid after the call.
    const QtOption* option = nullptr;
    int length = 0;
};

// valueFollows says only that another argument exists, not what it looks like: in "-platform
// --help" the second word is taken as the value, and parse never sees it as a request for help.
QtArgument qtArgument(std::string_view argument, bool valueFollows)
{
    // Leaves one dash for the check below. A bare "--" shrinks to "-" and is turned down there as
    // too short.
    if (argument.starts_with("--")) {
        argument.remove_prefix(1);
    }
    if (argument.size() < 2 || argument.front() != '-') {
        return {};
    }
    argument.remove_prefix(1);
    for (const QtOption& option : kQtOptions) {
        if (argument == option.name) {
            switch (option.value) {
            case Value::None:
                return {&option, 1};
            case Value::Next:
                // At the end of the line the option still counts, with length 1, so parse does not
                // make it an operand.
                return {&option, valueFollows ? 2 : 1};
            case Value::JoinedOrNext:
                return valueFollows ? QtArgument{&option, 2} : QtArgument{};
            }
        }
        // Only JoinedOrNext options match with "=": "-style=fusion" is one, while "-platform=xcb"
        // is none and ends up among parse's operands.
        if (option.value == Value::JoinedOrNext && argument.starts_with(option.name) &&
            argument.substr(option.name.size()).starts_with('=')) {
            return {&option, 1};
        }
    }
    return {};
}

// Writes an answer to stdout; a failed write (a full disk, a closed stdout)
// is an error, not a silent success.
int answer(const char* program, std::string_view text)
{
    // stdout is buffered, so fwrite can succeed before anything is written out; the flush brings a
    // full disk to light while the exit code can still tell of it.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        // Taken before fprintf, which may change errno itself.
        const int error = errno;
        (void)std::fprintf(
            stderr, "%s: cannot write to standard output: %s\n", program,
            std::strerror(error)); // NOLINT(concurrency-mt-unsafe): per thread in glibc
        return 1;
    }
    return 0;
}

constexpr std::string_view kOptionsText = "Options:\n"
                                          "  -h, --help     show this help and exit\n"
                                          "  -v, --version  show the version and exit\n";

constexpr std::string_view kTapstashHelp =
    "Usage: tapstash [--help | --version]\n"
    "\n"
    "Adds a bookmark to a Netscape-style HTML bookmark file without going\n"
    "through the browser. Its window takes a URL, filled in from the clipboard,\n"
    "and a description; Add Item writes one new entry at the end of the file.\n"
    "\n"
    "tapstash takes no other arguments: everything else is set in its window.\n"
    "Any other argument is ignored, except Qt's own options (such as\n"
    "-platform NAME), which go to Qt.\n"
    "\n"
    "Files:\n"
    "  $XDG_CONFIG_HOME/Tapstash/Tapstash.ini (by default\n"
    "  ~/.config/Tapstash/Tapstash.ini)\n"
    "      the settings: the bookmark file's path, the window's position and\n"
    "      the options\n"
    "  bookmark.bak\n"
    "      the copy of the bookmark file made before an add, written to the\n"
    "      folder tapstash was started from\n"
    "\n";

std::string winhelpHelp()
{
    return std::string("Usage: ") + platform::kViewer +
           " FILE\n"
           "\n"
           "Shows one help file in a window: HTML, or Markdown when its name ends in\n"
           "\".md\". Links move within the page only: nothing is fetched and no other\n"
           "program is started. A file that cannot be read is reported in the window.\n"
           "Tapstash starts it with its own help file, " +
           platform::kHelpFile + ".\n\n";
}

// The answer to --help or --version; nothing for a command line to run.
std::optional<int> answerOwn(const Request& request, const char* program, std::string_view help)
{
    switch (request.kind) {
    case Request::Kind::Help:
        return answer(program, std::string(help) + std::string(kOptionsText) + "\nSee " + program +
                                   "(1) for more.\n");
    case Request::Kind::Version:
        return answer(program, std::string(program) + " " + platform::kVersion + "\n");
    case Request::Kind::Run:
        break;
    }
    return std::nullopt;
}

} // namespace

Request parse(int argc, const char* const* argv)
{
    Request request;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!optionsEnd) {
            if (argument == "--") {
                optionsEnd = true;
                continue;
            }
            if (argument == "-h" || argument == "--help") {
                request.kind = Request::Kind::Help;
                return request;
            }
            if (argument == "-v" || argument == "--version") {
                request.kind = Request::Kind::Version;
                return request;
            }
            // The loop's own ++i makes the last step: "-platform xcb" at 1 has length 2, so i
            // becomes 2 here and 3 for the next round. Length 0 falls through to the operands.
            if (const int length = qtArgument(argument, i + 1 < argc).length) {
                i += length - 1;
                continue;
            }
        }
        request.operands.emplace_back(argument);
    }
    return request;
}

// The result is a view into argv's strings and lives no longer than they do. The name is given
// without dashes, as in kQtOptions.
std::optional<std::string_view> qtOptionValue(int argc, const char* const* argv,
                                              std::string_view name)
{
    std::optional<std::string_view> value;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const QtArgument qt = qtArgument(argument, i + 1 < argc);
        if (qt.option != nullptr && qt.option->name == name) {
            if (qt.length == 2) {
                // Length 2 is given only when a next argument exists, so this index stays below
                // argc.
                value = argv[i + 1];
            } else if (const auto equals = argument.find('='); equals != std::string_view::npos) {
                // Cuts at the first "=", so "-style=a=b" gives "a=b" and "-style=" an empty value,
                // which still replaces an earlier one. A final "-platform" has no "=" and leaves
                // the earlier value standing.
                value = argument.substr(equals + 1);
            }
        }
        // An argument that is not Qt's has length 0; without the max, i would step back and the
        // loop would never end.
        i += std::max(qt.length, 1) - 1;
    }
    return value;
}

std::optional<int> answerTapstash(int argc, const char* const* argv)
{
    return answerOwn(parse(argc, argv), "tapstash", kTapstashHelp);
}

std::optional<int> answerWinhelp(int argc, const char* const* argv, std::string& file)
{
    const Request request = parse(argc, argv);
    // Tests whether there is an answer, not its value: exit code 0 counts as answered too. Coming
    // before the operand count, it lets --help work with no file named.
    if (const auto answered = answerOwn(request, platform::kViewer, winhelpHelp())) {
        return answered;
    }
    if (request.operands.size() != 1) {
        (void)std::fprintf(stderr, "Usage: %s FILE (%s --help tells more)\n", platform::kViewer,
                           platform::kViewer);
        return 2;
    }
    // Reached only on the way to running, so the caller's string is untouched whenever an exit
    // code is returned.
    file = request.operands.front();
    return std::nullopt;
}

} // namespace cli
