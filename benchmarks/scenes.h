// The benchmark scenes, built over the plain-array host: a grid of quadrangles carrying every
// channel, and many small objects under one parent.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "plain_host.h"

namespace scenes {

// (side + 1)^2 points, side^2 quadrangles and, with channels, texture coordinates, normals,
// per-point colours and a polygon selection "Top" holding every other polygon (136 bytes more per
// polygon: without them the largest grids fit in memory).
// With triangleEvery n > 0, polygons 0, n, 2n, ... are triangles (c equal to d), as in a mesh that
// mixes both.
struct Grid {
    Grid(int side, bool channels, int triangleEvery = 0);
    Grid(const Grid&) = delete;
    Grid& operator=(const Grid&) = delete;

    int64_t points() const { return object.pointCount; }
    int64_t polygons() const { return object.polygonCount; }
    int64_t corners() const { return 4 * polygons() - triangles; }
    bool hasChannels() const { return !uvwData.empty() || polygons() == 0; }
    // The vertex-colour tag per point (the default) or per polygon corner: 16 floats per polygon,
    // made on first use (64 bytes more per polygon).
    void UseCornerColours(bool perCorner);

    int triangleEvery;
    int64_t triangles = 0;
    std::vector<plainhost::Point> pointData;
    std::vector<plainhost::Polygon> polygonData;
    std::vector<int16_t> normalData;
    std::vector<plainhost::PolygonUvw> uvwData;
    std::vector<float> colourData;
    std::vector<float> cornerColourData;
    std::vector<uint8_t> selected;
    plainhost::Selection selection;
    plainhost::Text topName{"Top"};
    plainhost::Tag uvTag, normalTag, colourTag, selectionTag;
    plainhost::Object object;
};

// `count` objects of 3 x 3 points and 4 quadrangles under one null object, each with one texture
// tag whose material is "Red".
struct SmallObjects {
    explicit SmallObjects(int count);
    SmallObjects(const SmallObjects&) = delete;
    SmallObjects& operator=(const SmallObjects&) = delete;

    int count;
    std::vector<plainhost::Point> pointData;      // shared by every object
    std::vector<plainhost::Polygon> polygonData;  // likewise
    plainhost::Material red{plainhost::type::Material, nullptr, {"Red"}};
    std::deque<plainhost::Object> objects;
    std::deque<plainhost::Tag> textureTags;
    plainhost::Object root;
};

// A general world matrix: rotation, shear and scale with awkward low bits, and an offset.
extern const plainhost::Matrix kGeneral;

}  // namespace scenes
