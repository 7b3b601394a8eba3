// What the process does when memory runs out.
//
// Every allocation whose size or number an archive chooses is checked where
// it is made (new (std::nothrow), or a mapping), and fails its archive with
// a clear error. What is left are small allocations of a bounded size
// (strings of a log line, an error text, a stream object): checking each of
// them would bury the code, and a failure there used to end the process.
// For those the process holds a reserve: when an allocation fails, the
// new-handler gives the reserve back to the allocator and the allocation is
// tried again, so it succeeds; the archive being extracted is then failed at
// its next entry (or at its end) with "not enough memory", and the reserve
// is taken again before the next archive starts.
#pragma once

#include <cstddef>
#include <string>

namespace extraer {

// The failure of an archive that ran out of memory outside the checked
// allocations.
inline constexpr char kNoMemoryText[] = "not enough memory";

// Takes the reserve and installs the new-handler; once, at start.
void InstallMemoryReserve();

// Before an archive: takes the reserve again if it was given back, and
// clears the "ran short" mark. False when the reserve cannot be taken: the
// process is so short of memory that the archive should not be started.
bool RenewMemoryReserve();

// True once an allocation failed and was served from the reserve since the
// last renewal.
bool MemoryRanShort();

// Gives s room for n bytes, or returns false when the memory cannot be had
// (s is then unchanged). A std::string that cannot grow ends the process,
// so a string whose size an input chooses (a name, a setting) is sized here
// first: the room is asked for without the reserve, and only then taken.
bool TryReserve(std::string& s, size_t n);

// Anonymous zero-filled pages for large blocks (dictionaries, models), which
// cost nothing until they are touched. nullptr when the system refuses.
void* MapZeroedPages(size_t size);
void UnmapPages(void* pages, size_t size);

// Whether the process runs without a limit on its address space. Blocks kept
// across archives for speed are kept only then: under a limit (as a service
// unit may set) their room belongs to the next archive's window.
bool AddressSpaceUnlimited();

// Tests make allocations fail on purpose: a non-null hook is asked before
// every allocation the program makes (by new, and by the checked paths that
// do not go through new); true means "fail this one".
using AllocationFaultHook = bool (*)();
void SetAllocationFaultHook(AllocationFaultHook hook);
bool AllocationFaultInjected();

}  // namespace extraer
