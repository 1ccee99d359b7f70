#include "extract/walk.h"

#include <deque>

#include "extract/extract.h"
#include "extract/matrix.h"
#include "materials/texture_tags.h"

namespace vantrel {
namespace {

// One sibling chain being walked under a common parent matrix: the state one level of a recursive
// walk would keep on the thread's stack. A frame points at the world matrix and the list of the frame
// below it, so the stack is a std::deque: pushing a frame leaves the earlier frames where they are,
// where a std::vector's growth would move them and leave those pointers dangling.
struct ChainFrame {
    void* current;                      // object whose subtree is being walked, or null before the first
    void* first;                        // the chain's first object, taken when current is null
    const Matrix* parentMatrix;         // owned by the frame below (or the caller)
    const AssignmentList* inherited;    // likewise
    Matrix world;                       // current's world matrix, parent matrix of the frame above
    AssignmentList own;                 // current's texture-tag entries, when it has any
};

// The steps of visiting one object whose world matrix is known. Extracts it when it is a polygon
// object without caches, and answers the first object of the chain to walk next (its deformed
// cache, else its generated cache, else, when asked, its first child), or null.
void* VisitObject(Batch& b, void* object, const Matrix& world, bool includeChildren,
                  const AssignmentList& assignments) {
    if (b.Stopped()) return nullptr;
    if (void* cache = host::GetDeformCache(object)) return cache;
    if (void* cache = host::GetCache(object)) return cache;
    if (host::IsInstanceOf(object, host::type::PolygonObject)) ExtractPolygonObject(b, object, world, assignments);
    if (!includeChildren || b.Stopped()) return nullptr;
    return host::GetDown(object);
}

// Takes the next object of the frame's chain; false at its end or once the batch has stopped.
bool TakeNextSibling(const Batch& b, ChainFrame& frame) {
    frame.current = frame.current == nullptr ? frame.first : host::GetNext(frame.current);
    frame.first = nullptr;
    frame.own.clear();
    return frame.current != nullptr && !b.Stopped();
}

// Reads the local matrix at once: the host's answer is valid only until its next call.
Matrix LocalMatrix(void* object) {
    const Matrix* local = host::GetMl(object);
    if (local != nullptr) return *local;
    return Matrix{{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};
}

void WalkChains(Batch& b, std::deque<ChainFrame>& stack) {
    while (!stack.empty()) {
        ChainFrame& frame = stack.back();
        if (!TakeNextSibling(b, frame)) {
            stack.pop_back();
            if (b.Stopped()) return;
            continue;
        }
        const AssignmentList* list = frame.inherited;
        if (b.MappingActive) {
            list = &ScanTextureTags(b, *frame.inherited, frame.current, frame.own);
            if (b.Stopped()) return;
        }
        frame.world = Compose(*frame.parentMatrix, LocalMatrix(frame.current));
        if (void* next = VisitObject(b, frame.current, frame.world, true, *list))
            stack.push_back({nullptr, next, &frame.world, list, {}, {}});
    }
}

}  // namespace

void VisitRoot(Batch& b, void* object, const Matrix& world, bool includeChildren, const AssignmentList& assignments) {
    void* first = VisitObject(b, object, world, includeChildren, assignments);
    if (first == nullptr) return;
    std::deque<ChainFrame> stack;
    stack.push_back({nullptr, first, &world, &assignments, {}, {}});
    WalkChains(b, stack);
}

}  // namespace vantrel
