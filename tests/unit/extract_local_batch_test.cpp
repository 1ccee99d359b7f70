// The walk fills the batch it is handed: two local batches over the same scene, each with its own
// request flags and material table, keep their results apart and leave the exported functions'
// batch untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/batch_state.h"
#include "extract/walk.h"
#include "library_in_process.h"
#include "materials/material_table.h"
#include "standin.h"
#include "vantrel/vantrel.h"

namespace {

const vantrel::Matrix kIdentity = {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};

class LocalBatch : public library_test::LibraryInProcess {
protected:
    void SetUp() override {
        LibraryInProcess::SetUp();
        Vantrel_Release();
    }

    // A null parent and, 10 units along x under it, a triangle carrying the material "Red".
    void* BuildScene() {
        standin::Scene& s = standin::host().scene;
        auto* parent = s.NewObject(standin::type::NullObject);
        auto* child = s.NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
        child->local.v[0] = 10;
        s.AddChild(parent, child);
        s.AddTextureTag(child, s.NewMaterial(std::string("Red")), std::nullopt);
        return parent;
    }
};

std::vector<float> Positions(const vantrel::Batch& b) {
    return std::vector<float>(b.positions.begin(), b.positions.begin() + b.positions.count());
}

TEST_F(LocalBatch, EachBatchGetsItsOwnResults) {
    void* parent = BuildScene();
    vantrel::Batch mapped;
    vantrel::Batch unmapped;
    mapped.RequestFlags = VANTREL_REQUEST_UVS;
    // clang-format off
    vantrel::ParseMaterialTable(mapped, "1\x1e" "7\x1f" "Red");
    vantrel::ParseMaterialTable(unmapped, "1\x1e" "7\x1f" "Blue");
    // clang-format on

    vantrel::VisitRoot(mapped, parent, kIdentity, true, {});
    vantrel::VisitRoot(unmapped, parent, kIdentity, true, {});

    EXPECT_EQ(mapped.StatusWord, 0u);
    EXPECT_EQ(mapped.ObjectsExtracted, 1u);
    EXPECT_EQ(Positions(mapped), (std::vector<float>{10, 0, 0, 11, 0, 0, 10, 1, 0}));
    ASSERT_EQ(mapped.materialNumbers.count(), 1);
    EXPECT_EQ(mapped.materialNumbers.begin()[0], 7);
    EXPECT_EQ(mapped.uvs.count(), 6);

    // The unmapped material stops only the batch whose table lacks it, before the object's points.
    EXPECT_EQ(unmapped.StatusWord, static_cast<uint32_t>(VANTREL_STATUS_MATERIAL_UNMAPPED));
    EXPECT_EQ(unmapped.positions.count(), 0);
    EXPECT_EQ(unmapped.uvs.count(), 0);

    VantrelResultRecord r{};
    ASSERT_EQ(Vantrel_Result(&r), 1);
    EXPECT_EQ(r.totalPoints, 0) << "the exported functions' batch is not the one the walk was handed";
    EXPECT_EQ(r.objectCount, 0u);

    vantrel::ResetBatch(mapped, true);
    vantrel::ResetBatch(unmapped, true);
}

}  // namespace
