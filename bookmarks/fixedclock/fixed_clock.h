#pragma once

// A clock that gives a set reading, for the tests, the fuzz targets and the
// benchmarks: every add then writes the same entry line. The program itself
// always runs on SystemClock; nothing it ships links this.

#include "bookmark_file.h"

namespace bookmarks {

class FixedClock final : public Clock {
public:
    // 2000-01-01 00:00:00, the add date 946681200.
    static constexpr LocalTime kY2k{2000, 1, 1, 0, 0, 0};

    FixedClock() = default;
    explicit FixedClock(const LocalTime& at) : reading(at) {}

    LocalTime now() const override { return reading; }

    // A test may move it between adds.
    LocalTime reading = kY2k;
};

} // namespace bookmarks
