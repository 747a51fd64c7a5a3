#pragma once

// The command lines of tapstash and winhelp. Both programs call their answer
// function first thing in main(), before the application object exists: help,
// version and usage errors are plain text on the terminal and never need a
// display, so they work over ssh with no DISPLAY.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// What a command line asks for.
struct Request {
    enum class Kind { Run, Help, Version };
    Kind kind = Kind::Run;
    // The arguments that are neither ours nor Qt's, in order.
    std::vector<std::string> operands;
};

// Reads argv[1..argc). Only the exact words -h, --help, -v and --version are
// ours, and the first of them decides; Qt's own options (-platform NAME,
// -reverse, -style=NAME, ...) and their values are left to Qt, so a Qt option
// never reads as one of ours nor as an operand. After "--" every argument is
// an operand.
Request parse(int argc, const char* const* argv);

// The value the command line gives Qt's option name (-name VALUE, --name VALUE,
// or -name=VALUE for those that take one so), read left to right as Qt reads
// it: each of its options takes its value along, the last one given counts,
// and "--" is nothing to it. Empty when the option is not there with a value.
std::optional<std::string_view> qtOptionValue(int argc, const char* const* argv,
                                              std::string_view name);

// tapstash: answers --help and --version and gives the exit code; nothing
// when the program should go on and start. Other arguments are ignored.
std::optional<int> answerTapstash(int argc, const char* const* argv);

// winhelp: answers --help and --version, and refuses a command line that does
// not name exactly one file (usage on stderr, exit code 2). Otherwise gives
// nothing and sets file to the one it named.
std::optional<int> answerWinhelp(int argc, const char* const* argv, std::string& file);

} // namespace cli
