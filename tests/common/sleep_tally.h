#pragma once

// How long a program asked to sleep, in all: the length of its waits by its own
// count. Every pause lasts at least what it asks, so the tally of one wait never
// exceeds that wait's bound however busy the machine is, and a test can bound a
// wait without a clock. The tally counts nanosleep (the one pause the program
// makes) on one thread: the one that started it, else the main thread.
//
// A program linked with this reports its tally at exit to the file named by
// TAPSTASH_TEST_SLEPT, where that is set (the drivers).

#include <chrono>

namespace faults {

constexpr const char* kSleptVariable = "TAPSTASH_TEST_SLEPT";

// Starts the tally again, on the calling thread.
void startSleepTally();
std::chrono::milliseconds sleptSoFar();

} // namespace faults
