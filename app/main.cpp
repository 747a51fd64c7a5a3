#include "application.h"
#include "command_line.h"

int main(int argc, char* argv[])
{
    // --help and --version are answered before Qt looks for a display.
    if (const auto answered = cli::answerTapstash(argc, argv)) {
        return *answered;
    }
    return app::run(argc, argv);
}
