// The library's own heap, as the unit tests see it. This executable links the library's objects,
// so its replacement of the global allocation functions (library_heap.cpp) reaches every
// allocation the library makes. While armed, the allocations made outside the stand-in host's
// operations (standin::InsideHostCall) are the library's: they are counted, can be made to fail
// one at a time, and are held to a byte budget. The host's own allocations are never touched.
#pragma once

#include <cstdint>

namespace library_heap {

struct Watch {
    int64_t failAt = 0;        // the library allocation, counted from arming, that fails; 0: none
    bool nothrowOnly = false;  // count and fail only the nothrow allocations
    int64_t byteLimit = 0;     // an allocation that would bring the live bytes above fails; 0: none
};

struct Counts {
    int64_t allocations = 0;  // library allocations asked for while armed, failed ones included
    int64_t failed = 0;       // of them, the ones made to fail
    int64_t liveBytes = 0;    // bytes of library allocations made while armed and not yet freed
    int64_t peakBytes = 0;    // the highest liveBytes while armed
};

void Arm(const Watch& watch);
void Disarm();  // the counts stay readable until the next Arm
const Counts& Seen();

// Arms for the guard's life.
class Armed {
public:
    explicit Armed(const Watch& watch) { Arm(watch); }
    ~Armed() { Disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace library_heap
