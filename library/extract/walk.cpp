#include "extract/walk.h"

#include <deque>

#include "extract/extract.h"
#include "extract/matrix.h"
#include "extract/small_object.h"
#include "materials/texture_tags.h"

namespace vantrel {
namespace {

// One sibling chain being walked under a common parent matrix: the state one level of a recursive
// walk would keep on the thread's stack. A frame points at the world matrix of the frame below it,
// so the stack is a std::deque: pushing a frame leaves the earlier frames where they are, where a
// std::vector's growth would move them and leave those pointers dangling.
//
// All levels share one assignment list, the one in force for the object being visited: the walk is
// depth first, so it is the root's entries followed by those of each object on the way down. An
// object's entries are appended when it is taken and dropped when the walk moves on to its next
// sibling, so the list is never longer than that path.
struct ChainFrame {
    void* current;               // object whose subtree is being walked, or null before the first
    void* first;                 // the chain's first object, taken when current is null
    const Matrix* parentMatrix;  // owned by the frame below (or the caller)
    size_t inherited;            // entries of the shared list in force for the chain's parent
    Matrix world;                // current's world matrix, parent matrix of the frame above
};

// The steps of visiting one object whose world matrix is known. Extracts it when it is a polygon
// object without caches, and answers the first object of the chain to walk next (its deformed
// cache, else its generated cache, else, when asked, its first child), or null.
[[gnu::always_inline]] inline void* VisitObject(Batch& b, void* object, const Matrix& world, bool includeChildren,
                                                AssignmentView assignments) {
    if (b.Stopped()) return nullptr;
    if (void* cache = host::GetDeformCache(object)) return cache;
    if (void* cache = host::GetCache(object)) return cache;
    if (host::IsInstanceOf(object, host::type::PolygonObject)) ExtractPolygonObject(b, object, world, assignments);
    if (!includeChildren || b.Stopped()) return nullptr;
    return host::GetDown(object);
}

// Takes the next object of the frame's chain, dropping the entries of the one before; false at its
// end or once the batch has stopped.
bool TakeNextSibling(const Batch& b, ChainFrame& frame, AssignmentList& list) {
    frame.current = frame.current == nullptr ? frame.first : host::GetNext(frame.current);
    frame.first = nullptr;
    list.resize(frame.inherited);
    return frame.current != nullptr && !b.Stopped();
}

constexpr Matrix kIdentity = {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};

// The object's world matrix, composed from the host's local matrix in place: that answer is valid
// only until the host's next call, and none comes in between.
void ComposeWorld(const Matrix& parent, void* object, Matrix& world) {
    const Matrix* local = host::GetMl(object);
    Compose(parent, local != nullptr ? *local : kIdentity, world);
}

void WalkChains(Batch& b, std::deque<ChainFrame>& stack, AssignmentList& list, MaterialLookups& lookups) {
    while (!stack.empty()) {
        ChainFrame& frame = stack.back();
        if (!TakeNextSibling(b, frame, list)) {
            stack.pop_back();
            if (b.Stopped()) return;
            continue;
        }
        if (b.MappingActive) {
            ScanTextureTags(b, list, frame.current, lookups);
            if (b.Stopped()) return;
        }
        ComposeWorld(*frame.parentMatrix, frame.current, frame.world);
        if (void* next = VisitObject(b, frame.current, frame.world, true, list))
            stack.push_back({nullptr, next, &frame.world, list.size(), {}});
    }
}

// The small path's points at the AVX2 width, against the rows of the world matrix the walk stored
// just before (read back rather than kept in registers: across the host calls in between they
// would go to the stack anyway, and keeping them there cost the loop a register it needs).
struct PointsAtAvx2 {
    const Matrix& world;
    VANTREL_AVX2 void operator()(const HostPoint* points, int32_t count, float* out) const {
        NoteKernelRan(KernelFamily::kTransformShort, VectorWidth::kAvx2);
        const double* w = world.v;
        const __m256d rows[4] = {
            _mm256_loadu_pd(w), _mm256_loadu_pd(w + 3), _mm256_loadu_pd(w + 6),
            _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(w + 9)), _mm_load_sd(w + 11), 1)};
        if (IsIdentity(world)) return kernels::TransformShortFromRows<true>(points, count, rows, out);
        kernels::TransformShortFromRows<false>(points, count, rows, out);
    }
};

// ExtractPolygonObject for the AVX2 walk: a small object inline.
VANTREL_AVX2 inline void ExtractAtAvx2(Batch& b, void* object, const Matrix& world, AssignmentView assignments) {
    ObjectGeometry g;
    if (!ReadGeometry(object, g)) return;
    if (!TakesSmallPath(b, g)) return ExtractGeometry(b, object, g, world, assignments);
    ExtractSmallObject(b, object, g, assignments, PointsAtAvx2{world});
}

// WalkChains at the AVX2 width, each object's steps in this one function: its world matrix is
// composed and stored inline, and a small polygon object is extracted inline. On a Zen 3 each call
// of the library's own that every object made (the composition, the extraction, the transform)
// cost more than its instructions: here the only calls per small object are the host's. The
// chain's objects are taken one after the other without going back to the stack, which is only
// used when one has a chain to walk first. The host sees the same calls in the same order as from
// WalkChains.
VANTREL_AVX2 void WalkChainsAvx2(Batch& b, std::deque<ChainFrame>& stack, AssignmentList& list,
                                 MaterialLookups& lookups) {
    while (!stack.empty()) {
        ChainFrame& frame = stack.back();
        void* object = frame.current == nullptr ? frame.first : host::GetNext(frame.current);
        frame.first = nullptr;
        const Matrix& parent = *frame.parentMatrix;
        for (;; object = host::GetNext(object)) {
            list.resize(frame.inherited);
            if (object == nullptr || b.Stopped()) [[unlikely]] {
                stack.pop_back();
                if (b.Stopped()) return;
                break;
            }
            if (b.MappingActive) {
                ScanTextureTags(b, list, object, lookups);
                if (b.Stopped()) [[unlikely]]
                    return;
            }
            const Matrix* local = host::GetMl(object);
            NoteKernelRan(KernelFamily::kCompose, VectorWidth::kAvx2);
            StoreRows(ComposeRows(parent, local != nullptr ? *local : kIdentity), frame.world);
            // VisitObject's steps.
            void* next = host::GetDeformCache(object);
            if (next == nullptr) next = host::GetCache(object);
            if (next == nullptr) {
                if (host::IsInstanceOf(object, host::type::PolygonObject)) ExtractAtAvx2(b, object, frame.world, list);
                if (!b.Stopped()) next = host::GetDown(object);
            }
            if (next != nullptr) [[unlikely]] {
                frame.current = object;
                stack.push_back({nullptr, next, &frame.world, list.size(), {}});
                break;
            }
        }
    }
}

}  // namespace

void VisitRoot(Batch& b, void* object, const Matrix& world, bool includeChildren, AssignmentList assignments) {
    void* first = VisitObject(b, object, world, includeChildren, assignments);
    if (first == nullptr) return;
    std::deque<ChainFrame> stack;
    stack.push_back({nullptr, first, &world, assignments.size(), {}});
    MaterialLookups lookups;
    if (KernelWidth() == VectorWidth::kAvx2) {
        WalkChainsAvx2(b, stack, assignments, lookups);
    } else {
        WalkChains(b, stack, assignments, lookups);
    }
}

}  // namespace vantrel
