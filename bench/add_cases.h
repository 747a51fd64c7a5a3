#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// What each registered case measures; the table looks results up by these names.
std::string addName(off_t size); // the core's add, flush included, backup never
// The same add to the file ending in more closing markup than it writes: the
// cut found by the search, and the file cut to length.
std::string searchedAddName(off_t size);
std::string noFlushName(off_t size);  // the same steps without the flush
std::string rawWriteName(off_t size); // one pwrite of the same bytes, then fsync
// A write of the undo record's size and its fsync, then those bytes and theirs.
std::string journaledWriteName(off_t size);
std::string rewriteName(off_t size); // read the whole file, insert, write it all back, flush
std::string alwaysName(off_t size);  // the core's add under backup always
std::string cpName(off_t size);      // cp of the same file, then fsync of the copy
// The same add under backup always and under backup never, on the file system
// with reflinks (registered only when there is one).
std::string reflinkAlwaysName(off_t size);
std::string reflinkNeverName(off_t size);

const std::vector<off_t>& addSizes();
off_t backupSize();

void registerCases();

// Every timed run of a case, in seconds, in the order they ran.
const std::vector<double>& samples(const std::string& name);

} // namespace bench
