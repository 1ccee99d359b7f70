/*
 * Builds the mesh arrays first and then points host records at them, so the host reads the scene's
 * own memory without a copy. Those records keep raw pointers into the vectors and to sibling
 * members, so a vector must have its final size before its data() is stored and must not grow
 * afterwards. The grid owns one large mesh with optional channels, while the small objects all
 * share one nine-point mesh and differ in their matrix and texture tag.
 */
#include "scenes.h"

namespace scenes {

const plainhost::Matrix kGeneral = {{1.5, -2.25, 3.125, 0.8, 0.6, 0.1, -0.6, 0.8, 0.2, 0.05, -0.1, 1.9}};

Grid::Grid(int side, bool channels, int triangleEvery_) : triangleEvery(triangleEvery_) {
    // 64-bit, so that row * row and the index products are not computed in int; the point count
    // must still fit int32_t, as it is narrowed below.
    const int64_t row = side + 1;
    pointData.resize(static_cast<size_t>(row * row));
    for (int64_t y = 0; y <= side; ++y)
        for (int64_t x = 0; x <= side; ++x)
            pointData[static_cast<size_t>(y * row + x)] = {x * 0.5, y * 0.25, static_cast<double>(x ^ y) * 0.125};
    const auto polygonCount = static_cast<size_t>(int64_t{side} * side);
    polygonData.resize(polygonCount);
    for (int64_t y = 0; y < side; ++y)
        for (int64_t x = 0; x < side; ++x) {
            const auto a = static_cast<int32_t>(y * row + x);
            // Corners run around the cell: with side 2, the cell at x 1, y 0 has a = 1 and becomes
            // {1, 2, 5, 4}.
            polygonData[static_cast<size_t>(y * side + x)] = {a, a + 1, a + side + 2, a + side + 1};
        }
    // Zero or less leaves all quadrangles. Side 3 with every 4th turns polygons 0, 4 and 8 into
    // triangles, so corners() gives 36 - 3 = 33.
    if (triangleEvery > 0)
        for (size_t i = 0; i < polygonData.size(); i += static_cast<size_t>(triangleEvery), ++triangles)
            polygonData[i].d = polygonData[i].c;
    object.type = plainhost::type::PolygonObject;
    object.points = pointData.data();
    object.pointCount = static_cast<int32_t>(pointData.size());
    object.polygons = polygonData.data();
    object.polygonCount = static_cast<int32_t>(polygonCount);
    if (!channels) return;

    normalData.resize(12 * polygonCount);
    // The subtraction wraps in size_t and the narrowing restores the sign: i = 1 gives 7919 -
    // 32000 = -24081.
    for (size_t i = 0; i < normalData.size(); ++i) normalData[i] = static_cast<int16_t>((i * 7919) % 64000 - 32000);
    uvwData.resize(polygonCount);
    for (size_t i = 0; i < polygonCount; ++i)
        for (int k = 0; k < 12; ++k) uvwData[i].v[k] = static_cast<double>(i % 1000) / 1000.0 + k * 0.01;
    colourData.resize(4 * pointData.size());
    for (size_t i = 0; i < colourData.size(); ++i) colourData[i] = static_cast<float>(i % 255) / 255.0f;
    selected.resize(polygonCount);
    for (size_t i = 0; i < polygonCount; ++i) selected[i] = i % 2 == 0;
    selection = {selected.data(), static_cast<int32_t>(polygonCount)};

    const auto polygons = static_cast<int32_t>(polygonCount);
    uvTag.type = plainhost::type::UvwTag;
    uvTag.data = uvwData.data();
    uvTag.entryCount = polygons;
    uvTag.entrySize = 96;
    normalTag.type = plainhost::type::NormalTag;
    normalTag.data = normalData.data();
    normalTag.entryCount = polygons;
    normalTag.entrySize = 24;
    colourTag.type = plainhost::type::VertexColourTag;
    colourTag.data = colourData.data();
    colourTag.entryCount = static_cast<int32_t>(pointData.size());
    colourTag.entrySize = 16;
    colourTag.perPoint = true;
    selectionTag.type = plainhost::type::PolygonSelectionTag;
    selectionTag.name = &topName;
    selectionTag.selection = &selection;

    // AddTag prepends, so the finished list runs in reverse: texture coordinates, normals,
    // colours, selection.
    for (plainhost::Tag* tag : {&selectionTag, &colourTag, &normalTag, &uvTag}) plainhost::AddTag(object, *tag);
}

void Grid::UseCornerColours(bool perCorner) {
    if (perCorner && cornerColourData.empty()) {
        cornerColourData.resize(16 * static_cast<size_t>(polygons()));
        for (size_t i = 0; i < cornerColourData.size(); ++i)
            cornerColourData[i] = static_cast<float>((i * 7) % 253) / 253.0f;
    }
    // All four fields change together, since size and count describe the data: 64 bytes are 4
    // corners of 4 floats, 16 are one point's 4 floats.
    colourTag.data = perCorner ? static_cast<const void*>(cornerColourData.data()) : colourData.data();
    colourTag.entryCount = static_cast<int32_t>(perCorner ? polygons() : points());
    colourTag.entrySize = perCorner ? 64 : 16;
    colourTag.perPoint = !perCorner;
}

SmallObjects::SmallObjects(int n) : count(n) {
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) pointData.push_back({x * 1.0, y * 1.0, 0.0});
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            const int a = 3 * y + x;
            polygonData.push_back({a, a + 1, a + 4, a + 3});
        }
    root.type = plainhost::type::NullObject;
    for (int i = 0; i < n; ++i) {
        // A deque keeps references to earlier elements valid as it grows; in a vector,
        // reallocation would break the child and tag links already made.
        plainhost::Object& o = objects.emplace_back();
        o.type = plainhost::type::PolygonObject;
        o.points = pointData.data();
        o.pointCount = 9;
        o.polygons = polygonData.data();
        o.polygonCount = 4;
        o.local.v[0] = i * 3.0;
        plainhost::Tag& t = textureTags.emplace_back();
        t.type = plainhost::type::TextureTag;
        t.material = &red;
        plainhost::AddTag(o, t);
        plainhost::AddChild(root, o);
    }
}

}  // namespace scenes
