#include "batch/batch.h"

#include "core/process_state.h"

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

// The batch lives in the process state, which is never destroyed: a host may still send the end
// action after the library's static objects have gone (from an exit handler of its own that it set
// up before it loaded the library), and that end action must find a valid, empty batch to release.
Batch& TheBatch() {
    static FreeAtUnload freeAtUnload(Process().batch);
    return Process().batch;
}

}  // namespace vantrel
