#include "batch/batch.h"

namespace vantrel {

Batch& TheBatch() {
    static Batch batch;
    return batch;
}

}  // namespace vantrel
