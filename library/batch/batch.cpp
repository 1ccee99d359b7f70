#include "batch/batch.h"

#include <new>

namespace vantrel {
namespace {

// Gives the batch's arrays and material table back when the library's static objects go (at
// unload, or at the process's exit).
struct FreeAtUnload {
    explicit FreeAtUnload(Batch& b) : batch(b) {}
    ~FreeAtUnload() { ResetBatch(batch, true); }
    Batch& batch;
};

}  // namespace

// The batch itself is never destroyed, only emptied: a host may still send the end action after
// the library's static objects have gone (from an exit handler of its own that it set up before it
// loaded the library), and that end action must find a valid, empty batch to release.
Batch& TheBatch() {
    alignas(Batch) static unsigned char storage[sizeof(Batch)];
    static Batch* const batch = new (storage) Batch;
    static FreeAtUnload freeAtUnload(*batch);
    return *batch;
}

}  // namespace vantrel
