// Model import through assimp: the tags a mesh becomes, the object tree a node tree becomes, and
// the world-space positions that reach the plug-in, checked against assimp's own pre-transformed vertices.

#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "host/plugin_fixture.h"
#include "model_build.h"
#include "model_import.h"
#include "standin.h"

namespace vantrel_test {
namespace {

using standin::Object;
using standin::Tag;
namespace type = standin::type;

// Walks the object's tag list and returns the first tag of the wanted type, so a second tag of
// that type, such as another texture tag, stays unseen. Returns null when there is none; several
// tests below use the result directly and so count on the tag being there.
const Tag* FindTag(const Object* o, int32_t tagType) {
    for (const Tag* t = o->firstTag; t; t = NextTag(t))
        if (t->type == tagType) return t;
    return nullptr;
}

// The models' directory comes from the build as a macro. Without it the bare relative path is
// returned, so the tests that name models still compile; SKIP_WITHOUT_MODELS ends them before the
// path is used.
std::string ModelPath(const std::string& relative) {
#ifdef VANTREL_ASSIMP_MODELS
    return std::string(VANTREL_ASSIMP_MODELS) + "/" + relative;
#else
    return relative;
#endif
}

#ifdef VANTREL_ASSIMP_MODELS
// Expands to nothing when the models are there, so the rest of the test body runs.
#define SKIP_WITHOUT_MODELS()
#else
// Has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the test
// body itself. From within a helper it would leave the helper and let the test go on. It also has
// to come before the first read of a model file.
#define SKIP_WITHOUT_MODELS() GTEST_SKIP() << "assimp-testmodels is not installed"
#endif

// Imports into the host's scene with default limits and welding on unless the caller turns it off.
// Tests that match points with assimp's vertices by number pass false, since welding renumbers the
// points.
standin::SceneContents Import(const std::string& path, bool weld = true) {
    standin::SceneContents contents;
    std::string error;
    // EXPECT and not ASSERT, as ASSERT needs a function that returns void. After a failed import
    // the caller still gets `contents`, and one that goes on to `documents.at(0)` with an empty
    // list ends in an exception, which gtest reports as a failure.
    EXPECT_TRUE(standin::ImportModel(path, standin::host().scene, &contents, &error, {}, standin::ImportLimits{},
                                     standin::ImportSettings{.weld = weld}))
        << error;
    return contents;
}

// ---- fixed point

TEST(NormalToFixed, ScalesRoundsAndClamps) {
    // One unit is 32000 steps, so 0.5 gives 16000, and the results are held to the int16 range of
    // -32768 to 32767. 1.0239 gives 32764.8, which rounds to 32765 and still fits, while 1.024
    // gives 32768 and is clamped to 32767; -1.024 lands exactly on -32768. Infinities go to the
    // limit of their sign and NaN becomes 0.
    const struct {
        float value;
        int16_t fixed;
    } cases[] = {
        // clang-format off
        {1.0f, 32000},        {-1.0f, -32000},      {0.0f, 0},           {-0.0f, 0},
        {0.5f, 16000},        {0.001953125f, 63},   {-0.001953125f, -63},  // 62.5 and -62.5: half away from zero
        {1.0239f, 32765},     {1.024f, 32767},      {-1.024f, -32768},   {1.5f, 32767},
        {-1.5f, -32768},      {1.02396875f, 32767}, {-1.02398431f, -32767}, {-1.02398443f, -32768},  // 32766.998, -32767.498, -32767.502
        {0.0000156249f, 0},   {-0.0000156249f, 0},  {0.000015625f, 1},   {-0.000015625f, -1},  // either side of ±0.5
        {std::numeric_limits<float>::denorm_min(), 0},                   {-std::numeric_limits<float>::max(), -32768},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},              {std::numeric_limits<float>::quiet_NaN(), 0},
        // clang-format on
    };
    // The input is streamed into the message because one assertion serves the whole table and its
    // line number would not tell which case failed.
    for (const auto& c : cases) EXPECT_EQ(standin::NormalToFixed(c.value), c.fixed) << c.value;
}

// ---- tags of one mesh

class ModelImportTest : public ::testing::Test {
protected:
    // Resets the host first, so that documents of an earlier test are not in the scene. The
    // directory carries the test's name to keep tests apart; the name of a parameterised test
    // contains a slash, which is why create_directories, able to make several levels, is needed
    // here.
    void SetUp() override {
        standin::host().Reset();
        dir = std::filesystem::temp_directory_path() /
              ("vantrel-model-import-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned and the importer opens it. Writing the same name again replaces
    // the old content.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir;
};

// A pentagon, a quadrangle, a triangle, a line and a point on the same five positions; OBJ files
// give each corner a vertex of its own, which welding joins again. Normals beyond unit length and
// a tiny one, differing at one position between the pentagon and the quadrangle; a colour per
// position.
const char* const kFanObj = R"(mtllib fan.mtl
v 0 0 0 1 0 0
v 1 0 0 0 1 0
v 1 1 0 0 0 1
v 0.5 1.5 0 1 1 0
v 0 1 0 0 1 1
vt 0 0
vt 1 0
vt 1 1
vt 0.5 1.5
vt 0 1
vn 0 0 1
vn 0 0 -1.5
vn 0.001953125 0 0
usemtl Red
f 1/1/1 2/2/1 3/3/2 4/4/3 5/5/1
f 1/1/1 2/2/1 3/3/1 5/5/1
f 1/1/1 2/2/1 3/3/1
l 1 2
p 3
)";

// Compares the corners in their stored order, so the same face begun at another corner counts as
// different. A triangle is written with its third corner repeated in `d`, as in {0, 1, 2, 2}.
bool Same(const standin::Polygon& p, const standin::Polygon& q) {
    return p.a == q.a && p.b == q.b && p.c == q.c && p.d == q.d;
}

TEST_F(ModelImportTest, MeshBecomesPolygonObjectWithItsTags) {
    // Must be written before the import and into the same directory, since the OBJ file refers to
    // it by its bare name in the mtllib line.
    Write("fan.mtl", "newmtl Red\nKd 1 0 0\n");
    const standin::SceneContents c = Import(Write("fan.obj", kFanObj));
    ASSERT_EQ(c.documents.size(), 1u);
    EXPECT_EQ(standin::host().scene.Active(), c.documents[0]);
    // The OBJ importer puts the mesh into a child node of the root; find the one polygon object.
    const Object* mesh = c.documents[0]->first;
    while (mesh && mesh->type != type::PolygonObject) mesh = mesh->down;
    ASSERT_NE(mesh, nullptr);

    ASSERT_TRUE(mesh->points.has_value());
    // The five elements bring 5 + 4 + 3 + 2 + 1 = 15 vertices, and each of them lies on one of the
    // five `v` positions.
    ASSERT_EQ(mesh->points->size(), 5u) << "the 15 vertices of the faces, the line and the point on 5 positions";
    EXPECT_EQ((*mesh->points)[3].x, 0.5);
    EXPECT_EQ((*mesh->points)[3].y, 1.5);
    const std::vector<standin::Polygon>& polygons = *mesh->polygons;
    ASSERT_EQ(polygons.size(), 5u) << "three triangles of the pentagon, a quadrangle, a triangle; no line, no point";
    // The pentagon's triangles use its corners once each over all (0 1 2 3 4 around, 3 triangles).
    std::map<int32_t, int> uses;
    // Polygons come in the order of the faces, so the first three are the pentagon's. Which
    // diagonals cut it is left open: the test asks for triangles and gathers the points they use,
    // but does not fix the triples.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(polygons[i].c, polygons[i].d) << "polygon " << i << " is a triangle";
        for (int32_t p : {polygons[i].a, polygons[i].b, polygons[i].c}) ++uses[p];
    }
    // Three triangles have nine corners on five points, so some points are used more than once.
    // What has to hold is that no corner of the pentagon is left out.
    EXPECT_EQ(uses.size(), 5u);
    // The quadrangle's corners are 1 2 3 5 in the file, which counts from 1, so they become 0 1 2
    // 4 and point 3, the pentagon's tip, is skipped.
    EXPECT_TRUE(Same(polygons[3], {0, 1, 2, 4}));
    EXPECT_TRUE(Same(polygons[4], {0, 1, 2, 2}));

    const Tag* uvw = FindTag(mesh, type::UvwTag);
    ASSERT_NE(uvw, nullptr);
    ASSERT_EQ(uvw->uvw.size(), 5u) << "one entry per polygon";
    // Three numbers per corner, u, v and an unused third that stays 0, for the corners a, b, c, d
    // in turn. The quadrangle uses texture coordinates 1, 2, 3 and 5 of the file, and v arrives as
    // written, not turned upside down.
    const double quad[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(uvw->uvw[3].v[k], quad[k]) << k;

    // Per corner: point 2 has normal 2 in the pentagon and normal 1 in the quadrangle.
    const Tag* normal = FindTag(mesh, type::NormalTag);
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->entryCount, 5);
    // Four corners of three 16-bit numbers are 24 bytes per polygon. Five polygons make 120 bytes,
    // which are the 60 values asked for below.
    EXPECT_EQ(normal->entrySize, 24);
    const std::vector<int16_t> n = Values<int16_t>(normal);
    ASSERT_EQ(n.size(), 60u);
    // The file's normals after conversion: -1.5 would be -48000 and stops at -32768, and
    // 0.001953125 is 62.5 steps, giving 63. The normals are not brought to unit length on the way,
    // or neither value would come out like this.
    const std::vector<int16_t> up = {0, 0, 32000}, down = {0, 0, -32768}, tiny = {63, 0, 0};
    // Indexed by point number, which works because the pentagon names the five positions in file
    // order, so its corner and the point share a number.
    const std::vector<int16_t> pentagon[5] = {up, up, down, tiny, up};  // clamped; 62.5 rounds away from zero
    for (int i = 0; i < 5; ++i) {
        const standin::Polygon& p = polygons[i];
        const int32_t corners[4] = {p.a, p.b, p.c, p.d};
        for (int k = 0; k < 4; ++k) {
            // A polygon starts at 12 * i and a corner 3 values further on each time, so corner 2
            // of polygon 3 is at 42 to 44. For a triangle, corner 3 is expected to repeat the
            // normal of corner 2, as `d` repeats `c`.
            const std::vector<int16_t> got(n.begin() + 12 * i + 3 * k, n.begin() + 12 * i + 3 * k + 3);
            EXPECT_EQ(got, i < 3 ? pentagon[corners[k]] : up) << "polygon " << i << " corner " << k;
        }
    }

    const Tag* colour = FindTag(mesh, type::VertexColourTag);
    ASSERT_NE(colour, nullptr);
    EXPECT_TRUE(colour->perPoint) << "the vertices of each position agree";
    const std::vector<float> rgba = Values<float>(colour);
    ASSERT_EQ(rgba.size(), 20u) << "4 per point";
    // Point 3 starts at 4 * 3 = 12. The file gives it the three components 1 1 0, and the alpha of
    // 1 is filled in during import.
    EXPECT_EQ(std::vector<float>(rgba.begin() + 12, rgba.begin() + 16), (std::vector<float>{1, 1, 0, 1}));

    const Tag* texture = FindTag(mesh, type::TextureTag);
    ASSERT_NE(texture, nullptr);
    ASSERT_NE(texture->material, nullptr);
    EXPECT_EQ(texture->material->name, "Red");
    EXPECT_FALSE(texture->restriction.has_value()) << "the material covers the whole mesh";

    // The number of notes and their order are both fixed here, lines before bare vertices. The
    // object is named by its path in the tree, starting with the root, which bears the file's
    // name.
    ASSERT_EQ(c.notes.size(), 2u);
    EXPECT_EQ(c.notes[0].object, "fan.obj/defaultobject");
    EXPECT_EQ(c.notes[0].what, "1 line left out, as a polygon object holds no lines; their vertices stay as points "
                               "without polygons");
    EXPECT_EQ(c.notes[1].object, "fan.obj/defaultobject");
    EXPECT_EQ(c.notes[1].what, "1 bare vertex (point faces) kept as points without polygons");
}

// Two quadrangles side by side whose shared edge comes twice in the file, once for each: the
// second quadrangle's copies are in the first one's colours, or in colours of their own.
std::string TwoQuadrangles(const char* sharedColour) {
    // File vertices 5 and 8 repeat the positions of 2 and 3, and they alone take the colour passed
    // in. With "1 0 0" each pair agrees, as the first quadrangle is all red; with "0 0 1" the
    // copies are blue like the rest of the second quadrangle and each pair disagrees.
    return std::string("v 0 0 0 1 0 0\nv 1 0 0 1 0 0\nv 1 1 0 1 0 0\nv 0 1 0 1 0 0\n") + "v 1 0 0 " + sharedColour +
           "\nv 2 0 0 0 0 1\nv 2 1 0 0 0 1\nv 1 1 0 " + sharedColour + "\nf 1 2 3 4\nf 5 6 7 8\n";
}

TEST_F(ModelImportTest, ColoursArePerPointWhereWeldedVerticesAgree) {
    const struct {
        const char* sharedColour;
        bool perPoint;
        // Agreeing colours make 6 points * 4 floats = 24 values, four red points and then two
        // blue. Disagreeing ones need a value for each corner: 2 polygons * 4 corners * 4 floats =
        // 32, with the shared points red in the first polygon and blue in the second.
        std::vector<float> values;  // per point, or per corner of each polygon
    } cases[] = {
        // clang-format off
        {"1 0 0", true, {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1}},
        {"0 0 1", false, {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}},
        // clang-format on
    };
    for (const auto& c : cases) {
        // Both cases write the same file name and import into the same host, so the host is reset
        // between them.
        standin::host().Reset();
        const standin::SceneContents contents = Import(Write("quads.obj", TwoQuadrangles(c.sharedColour)));
        const Object* mesh = contents.documents.at(0)->first->down;
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->points->size(), 6u) << c.sharedColour;
        // File vertices 5 6 7 8 become 1 4 5 2: 5 and 8 join the earlier points 1 and 2, while 6
        // and 7 are new positions and take the next free numbers. Differing colours do not keep
        // the points apart here, as both cases expect six points.
        EXPECT_TRUE(Same((*mesh->polygons)[1], {1, 4, 5, 2})) << "the shared edge is points 1 and 2";
        const Tag* colour = FindTag(mesh, type::VertexColourTag);
        ASSERT_NE(colour, nullptr);
        EXPECT_EQ(colour->perPoint, c.perPoint) << c.sharedColour;
        EXPECT_EQ(Values<float>(colour), c.values) << c.sharedColour;
    }
}

// Lines, point faces and vertices of no face become no polygons; the objects that had them are named.
TEST_F(ModelImportTest, LinesAndBareVerticesAreNoted) {
    // The one face uses vertices 0, 1 and 2. The fourth, at 5 5 5, belongs to no face and has to
    // survive as a point.
    const std::string stray = Write("stray.ply", "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\n"
                                                 "property float y\nproperty float z\nelement face 1\n"
                                                 "property list uchar int vertex_indices\nend_header\n"
                                                 "0 0 0\n1 0 0\n0 1 0\n5 5 5\n3 0 1 2\n");
    const standin::SceneContents triangle = Import(stray);
    ASSERT_EQ(triangle.notes.size(), 1u);
    // An unnamed object is given as a # and a number in the note, so that it can still be told
    // which one is meant.
    EXPECT_EQ(triangle.notes[0].object, "#0") << "the root node, which has no name, is the mesh";
    EXPECT_EQ(triangle.notes[0].what, "1 vertex that no face uses kept as points without polygons");
    EXPECT_EQ(triangle.documents.at(0)->first->points->size(), 4u);

    // Stands in the middle on purpose of order: the PLY part above needs no model files and runs
    // in every build, and what follows needs them.
    SKIP_WITHOUT_MODELS();
    const struct {
        const char* model;
        const char* object;
        const char* what;
    } cases[] = {
        {"OBJ/testline.obj", "testline.obj/defaultobject",
         "18 lines left out, as a polygon object holds no lines; their vertices stay as points without polygons"},
        {"OBJ/testpoints.obj", "testpoints.obj/defaultobject",
         "24 bare vertices (point faces) kept as points without polygons"},
    };
    for (const auto& c : cases) {
        const standin::SceneContents contents = Import(ModelPath(c.model));
        ASSERT_EQ(contents.notes.size(), 1u) << c.model;
        EXPECT_EQ(contents.notes[0].object, c.object);
        EXPECT_EQ(contents.notes[0].what, c.what);
        const Object* mesh = contents.documents.at(0)->first->down;
        ASSERT_NE(mesh, nullptr);
        // The count in the note and the number of points differ: 24 bare vertices were read, and
        // welding brings them to the 8 positions checked here.
        EXPECT_EQ(mesh->points->size(), 8u) << c.model << ": the cube's corners";
        EXPECT_TRUE(mesh->polygons->empty()) << c.model;
    }
    EXPECT_TRUE(Import(ModelPath("OBJ/spider.obj")).notes.empty()) << "a model of polygons alone has no notes";
}

TEST_F(ModelImportTest, UnreadableFileIsNamedAndChangesNothing) {
    // Gives the scene an active document beforehand, so that a failed import which added or
    // activated one of its own would show in the check of Active() below.
    standin::Document* before = standin::host().scene.AddDocument(true);
    // Two ways to fail: a path with no file behind it, and a file that exists but is no model.
    // Both have to give the same form of message.
    for (const std::string& path : {(dir / "missing.obj").string(), Write("noise.xyz", "no model at all\n")}) {
        std::string error;
        // Null stands in for the contents, which a caller that has no use for them may leave out;
        // the failing import has to cope with that.
        EXPECT_FALSE(standin::ImportModel(path, standin::host().scene, nullptr, &error));
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The path has to come first in the message.
        EXPECT_EQ(error.rfind(path + ": cannot import the model: ", 0), 0u) << error;
        // The fixed text after the path is 27 characters long, so a message longer than the path
        // plus 28 has at least two characters of reason.
        EXPECT_GT(error.size(), path.size() + 28) << "assimp's reason follows";
        EXPECT_EQ(standin::host().scene.Active(), before);
    }
}

// ---- node trees

TEST_F(ModelImportTest, NodeTreeBecomesObjectTree) {
    SKIP_WITHOUT_MODELS();
    const standin::SceneContents c = Import(ModelPath("FBX/cubes_with_names.fbx"));
    const Object* root = c.documents.at(0)->first;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Next(root), nullptr) << "the root node is the one top-level object";
    EXPECT_EQ(root->type, type::NullObject);
    const Object* cube2 = root->down;
    ASSERT_NE(cube2, nullptr);
    EXPECT_EQ(cube2->name, "Cube2");
    EXPECT_EQ(cube2->type, type::PolygonObject) << "a node with one mesh is that mesh";
    ASSERT_NE(cube2->down, nullptr);
    // The name is Cyrillic text in UTF-8 and has to come through the import byte for byte.
    EXPECT_EQ(cube2->down->name, "Куб1");
    EXPECT_EQ(cube2->down->type, type::PolygonObject);
    // Cube3 is reached as the next sibling of Cube2 although Cube2 has a child of its own, which
    // shows that children hang below a node and do not mix with its siblings.
    const Object* cube3 = Next(cube2);
    ASSERT_NE(cube3, nullptr);
    EXPECT_EQ(cube3->name, "Cube3");
    EXPECT_EQ(cube3->down->polygons->size(), 192u);
    EXPECT_EQ(FindTag(cube2, type::TextureTag)->material->name, "Mat_Green");
    EXPECT_EQ(FindTag(cube3, type::TextureTag)->material->name, "Mat_Red");
}

TEST_F(ModelImportTest, NodeWithSeveralMeshesGetsOneChildPerMesh) {
    SKIP_WITHOUT_MODELS();
    const standin::SceneContents c = Import(ModelPath("Collada/kwxport_test_vcolors.dae"));
    const Object* node = c.documents.at(0)->first->down;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, "Box01-node");
    EXPECT_EQ(node->type, type::NullObject);
    std::vector<std::string> materials;
    for (const Object* mesh = node->down; mesh; mesh = Next(mesh)) {
        EXPECT_EQ(mesh->type, type::PolygonObject);
        EXPECT_EQ(mesh->name, "Box01-mesh");
        // The first three numbers of a matrix are its offset and the next nine its three axes, so
        // index 0 is the x of the position and index 3 the x of the first axis. The node above the
        // meshes carries the transformation, and a child repeating it would have it applied twice.
        EXPECT_EQ(mesh->local.v[0], 0.0);
        EXPECT_EQ(mesh->local.v[3], 1.0) << "mesh children sit at their node's origin";
        EXPECT_NE(FindTag(mesh, type::VertexColourTag), nullptr);
        materials.push_back(FindTag(mesh, type::TextureTag)->material->name.value_or("?"));
    }
    // Pins the order of the children as well as their materials: they follow the node's own list
    // of meshes.
    EXPECT_EQ(materials, (std::vector<std::string>{"bottom", "top", "side"}));
}

// glTF's root turns y up into z up: its rows are (1 0 0 0), (0 0 1 0), (0 -1 0 0).
TEST_F(ModelImportTest, MatrixColumnsBecomeAxes) {
    SKIP_WITHOUT_MODELS();
    const standin::SceneContents c = Import(ModelPath("glTF2/BoxTextured-glTF/BoxTextured.gltf"));
    const standin::Matrix& m = c.documents.at(0)->first->local;
    // Offset first, then the columns of the matrix in the comment above: (1 0 0), (0 0 -1), (0 1
    // 0). Copying rows in place of columns would give (0 0 1) and (0 -1 0) for the last two and
    // fail.
    const double expected[12] = {0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(m.v[i], expected[i]) << i;
}

// ---- through the plug-in

struct Vec {
    float x, y, z;
};

// Pairs every extracted point with a reference point within tol in each coordinate, each
// reference point used once; answers how many extracted points found none.
size_t UnmatchedPoints(const std::vector<Vec>& extracted, std::vector<Vec> reference, double tol) {
    // Sorting by x lets each search below start at the first point that can match, so a point is
    // compared with a narrow band and not with the whole list. The reference is passed by value
    // because it is reordered here.
    std::sort(reference.begin(), reference.end(), [](const Vec& a, const Vec& b) { return a.x < b.x; });
    std::vector<bool> used(reference.size(), false);
    size_t unmatched = 0;
    for (const Vec& p : extracted) {
        // Finds the first reference with x no smaller than p.x - tol; the loop then walks on until
        // x passes p.x + tol. The first free reference that also fits in y and z is taken and
        // stays taken, so two equal points need two references: with one, the second point counts
        // as unmatched.
        auto it = std::lower_bound(reference.begin(), reference.end(), p.x - tol,
                                   [](const Vec& r, double x) { return r.x < x; });
        bool found = false;
        for (; it != reference.end() && it->x <= p.x + tol && !found; ++it) {
            const size_t i = static_cast<size_t>(it - reference.begin());
            if (!used[i] && std::fabs(it->y - p.y) <= tol && std::fabs(it->z - p.z) <= tol) used[i] = found = true;
        }
        unmatched += found ? 0 : 1;
    }
    return unmatched;
}

struct Reference {
    std::vector<Vec> points;
    int64_t polygons = 0, corners = 0;
    // The largest absolute coordinate, from which the tolerance is derived. Starting at 1 keeps
    // the tolerance from shrinking towards zero for tiny or empty models.
    double extent = 1;
};

// assimp's own world-space vertices, and the polygons and corners its faces make once split.
Reference PreTransformed(const std::string& path) {
    Assimp::Importer importer;
    // This step applies the node matrices to the vertices, so the positions read below are already
    // in world space. The importer owns the scene and frees it on return, which is why the points
    // are copied out.
    const aiScene* s = importer.ReadFile(path, aiProcess_PreTransformVertices | aiProcess_ValidateDataStructure);
    Reference r;
    if (!s) {
        // Records the failure without ending the test, as the function returns a value. The empty
        // reference then fails the caller's comparison of point counts.
        ADD_FAILURE() << importer.GetErrorString();
        return r;
    }
    for (unsigned m = 0; m < s->mNumMeshes; ++m) {
        const aiMesh& mesh = *s->mMeshes[m];
        for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
            const aiVector3D& p = mesh.mVertices[v];
            r.points.push_back({p.x, p.y, p.z});
            r.extent = std::max({r.extent, std::fabs(double(p.x)), std::fabs(double(p.y)), std::fabs(double(p.z))});
        }
        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            const int64_t n = mesh.mFaces[f].mNumIndices;
            // A quadrangle stays one polygon and any other face becomes n - 2 triangles: a
            // pentagon gives 3 polygons with 9 corners, a triangle 1 with 3. Lines and points give
            // 0; the signed type matters, as an unsigned 1 - 2 would wrap round to a huge number.
            const int64_t polygons = n == 4 ? 1 : std::max<int64_t>(n - 2, 0);
            r.polygons += polygons;
            r.corners += n == 4 ? 4 : 3 * polygons;
        }
    }
    return r;
}

class ModelPluginTest : public PluginTest {
protected:
    // Visits every top-level object with its world matrix (for a top-level object, its own local
    // matrix) and its children, as a script extracting the whole document would.
    VantrelResultRecord ExtractAll(const standin::SceneContents& c, int32_t flags = 0, const char* table = nullptr) {
        // The order of calls is fixed: Begin with the request flags and the material table, then
        // one Visit per top-level object, then Result once all of them are through. The const_cast
        // below is needed because Visit takes a mutable object while the tests hold const ones.
        plugin->Begin(flags, table);
        for (const Object* o = c.documents.at(0)->first; o; o = Next(o))
            EXPECT_EQ(Visit(const_cast<Object*>(o), o->local, true), 1);
        return Result();
    }
};

class WorldPositionTest : public ModelPluginTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WorldPositionTest, MatchAssimpsPreTransformedVertices) {
    SKIP_WITHOUT_MODELS();
    // One point per assimp vertex, to pair them one to one (welding is checked on its own below).
    const std::string path = ModelPath(GetParam());
    const standin::SceneContents c = Import(path, false);
    const VantrelResultRecord r = ExtractAll(c);
    const Reference ref = PreTransformed(path);
    ASSERT_EQ(r.status, 0u);
    // Equal counts are what make the pairing below work in both directions. It reports extracted
    // points without a partner, and since each reference is used once, no such point with equal
    // counts means no reference is left over either. The test has to stop here if they differ.
    ASSERT_EQ(r.totalPoints, static_cast<int64_t>(ref.points.size()));
    EXPECT_EQ(r.totalPolygons, ref.polygons);
    EXPECT_EQ(r.totalCorners, ref.corners);
    std::vector<Vec> extracted;
    for (int64_t i = 0; i < r.totalPoints; ++i)
        extracted.push_back({r.positionData[3 * i], r.positionData[3 * i + 1], r.positionData[3 * i + 2]});
    // The plug-in composes the node matrices and moves every point in doubles and rounds once;
    // assimp multiplies its float matrices down the tree and moves the points in floats, which
    // loses a few float steps per level. Both agree to far better than this.
    const double tol = 1e-5 * ref.extent;
    // The tolerance grows with the model: an extent of 100 allows 0.001 in each coordinate, and a
    // model within the unit cube 0.00001.
    EXPECT_EQ(UnmatchedPoints(extracted, ref.points, tol), 0u)
        << "of " << extracted.size() << " points, tolerance " << tol;
}

INSTANTIATE_TEST_SUITE_P(Models, WorldPositionTest,
                         ::testing::Values("OBJ/spider.obj", "OBJ/testmixed.obj", "OBJ/concave_polygon.obj",
                                           "glTF2/BoxTextured-glTF/BoxTextured.gltf",
                                           "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb",
                                           "FBX/cubes_with_mirroring_and_pivot.fbx", "FBX/cubes_with_names.fbx",
                                           "Collada/duck.dae", "Collada/kwxport_test_vcolors.dae"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may hold letters, digits and underscores, so
                             // "OBJ/spider.obj" becomes OBJ_spider_obj. The cast to unsigned char
                             // below is needed because isalnum is undefined for negative values,
                             // which a plain char can have.
                             std::string name;
                             for (const char* p = info.param; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Texture coordinates reach the plug-in exactly, normals to the fixed point's step.
TEST_F(ModelPluginTest, UvsAndNormalsOfAMeshReachThePlugin) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath("glTF2/BoxTextured-glTF/BoxTextured.gltf");
    const standin::SceneContents c = Import(path, false);  // corner indices are assimp's vertex numbers
    const Object* mesh = c.documents.at(0)->first->down;
    ASSERT_NE(mesh, nullptr);
    plugin->Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS, nullptr);
    // Visits the mesh by itself with the identity matrix, not through the root. The root's turn
    // from y up to z up thus stays out of the comparison with the normals as the file gives them.
    ASSERT_EQ(Visit(const_cast<Object*>(mesh), Identity()), 1);
    const VantrelResultRecord r = Result();

    Assimp::Importer importer;
    // `source` refers into the scene that `importer` owns, so the importer has to live until the
    // last comparison.
    const aiMesh& source = *importer.ReadFile(path, aiProcess_ValidateDataStructure)->mMeshes[0];
    // Every corner must have texture coordinates and a normal before the loop below indexes those
    // arrays by corner. The check of 3 corners per face then confirms that the model consists of
    // triangles.
    ASSERT_EQ(r.uvCorners, r.totalCorners);
    ASSERT_EQ(r.normalCorners, r.totalCorners);
    ASSERT_EQ(r.totalCorners, 3 * static_cast<int64_t>(source.mNumFaces));
    for (int64_t k = 0; k < r.totalCorners; ++k) {
        const uint32_t vertex = r.cornerPointIndexData[k];
        // Guards the reads from assimp's arrays: an index past the end has to stop the test before
        // it is used.
        ASSERT_LT(vertex, source.mNumVertices);
        EXPECT_EQ(r.uvData[2 * k], source.mTextureCoords[0][vertex].x) << "corner " << k;
        EXPECT_EQ(r.uvData[2 * k + 1], source.mTextureCoords[0][vertex].y) << "corner " << k;
        const aiVector3D& n = source.mNormals[vertex];
        // Rounding to the nearest of 32000 steps is off by at most half a step, 0.5 / 32000 =
        // 0.000015625, and the tolerance lies just above that.
        EXPECT_NEAR(r.normalData[3 * k], n.x, 1.6e-5) << "corner " << k;
        EXPECT_NEAR(r.normalData[3 * k + 1], n.y, 1.6e-5) << "corner " << k;
        EXPECT_NEAR(r.normalData[3 * k + 2], n.z, 1.6e-5) << "corner " << k;
    }
}

TEST_F(ModelPluginTest, VertexColoursReachThePlugin) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath("Collada/kwxport_test_vcolors.dae");
    const standin::SceneContents c = Import(path, false);  // points are assimp's vertices
    const VantrelResultRecord r = ExtractAll(c, VANTREL_REQUEST_COLOURS);
    // Colours are stored per point, so this makes sure that the array reaches over all points
    // which the loop below reads.
    ASSERT_EQ(r.colourPoints, r.totalPoints);

    Assimp::Importer importer;
    const aiScene* s = importer.ReadFile(path, aiProcess_ValidateDataStructure);
    // The root's first child holds all the meshes of this model; the import made one object of
    // each, in this same order.
    const aiNode* node = s->mRootNode->mChildren[0];
    int64_t point = 0;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        const aiMesh& mesh = *s->mMeshes[node->mMeshes[i]];
        // `point` runs on from mesh to mesh and is not set back, because the plug-in lays the
        // points of successive objects end to end. A point's colour starts at 4 times its number.
        for (unsigned v = 0; v < mesh.mNumVertices; ++v, ++point) {
            const aiColor4D& col = mesh.mColors[0][v];
            const float* got = r.colourData + 4 * point;
            EXPECT_TRUE(got[0] == col.r && got[1] == col.g && got[2] == col.b && got[3] == col.a) << "point " << point;
        }
    }
    // Fails if the document held points beyond those of this node's meshes, which the loop would
    // have left uncompared.
    EXPECT_EQ(point, r.totalPoints);
}

// Every mesh's material reaches its polygons through the texture tag and the material table.
TEST_F(ModelPluginTest, MaterialsNumberThePolygonsOfTheirMeshes) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath("OBJ/spider.obj");
    Assimp::Importer importer;
    const aiScene* s = importer.ReadFile(path, aiProcess_ValidateDataStructure);
    std::map<std::string, int> numbers;
    // The table is one string: a leading 99, then for each material the control character 0x1e,
    // its number, 0x1f and its name.
    std::string table = "99";
    for (unsigned m = 0; m < s->mNumMaterials; ++m) {
        aiString name;
        s->mMaterials[m]->Get(AI_MATKEY_NAME, name);
        // Numbers start at 10, so the first material is 10 and the second 11. A plain material
        // index handed through without the table would therefore not equal the expected number.
        numbers[name.C_Str()] = static_cast<int>(10 + m);
        table.append("\x1e").append(std::to_string(10 + m)).append("\x1f").append(name.C_Str());
    }
    const standin::SceneContents c = Import(path);
    const VantrelResultRecord r = ExtractAll(c, 0, table.c_str());
    ASSERT_EQ(r.status, 0u);
    // Each polygon must have a material entry, since the loop below reads one for each of them.
    ASSERT_EQ(r.materialPolygons, r.totalPolygons);
    EXPECT_EQ(r.defaultUsed, 0u);

    // The spider's meshes hang below the root in node order, which is the order of extraction.
    int64_t polygon = 0;
    for (unsigned n = 0; n < s->mRootNode->mNumChildren; ++n) {
        const aiNode* node = s->mRootNode->mChildren[n];
        for (unsigned i = 0; i < node->mNumMeshes; ++i) {
            const aiMesh& mesh = *s->mMeshes[node->mMeshes[i]];
            aiString name;
            s->mMaterials[mesh.mMaterialIndex]->Get(AI_MATKEY_NAME, name);
            // Takes one polygon per face, which holds as long as the model's faces have three or
            // four corners; the final comparison with totalPolygons would show a difference. A
            // name missing from `numbers` would read as 0, which no material has, and so fail.
            for (unsigned f = 0; f < mesh.mNumFaces; ++f, ++polygon)
                ASSERT_EQ(r.materialData[polygon], numbers[name.C_Str()])
                    << "polygon " << polygon << " of " << node->mName.C_Str();
        }
    }
    EXPECT_EQ(polygon, r.totalPolygons);
}

// ---- faces of five or more corners

struct Vec3d {
    double x, y, z;
};

// The area of a planar polygon: half the length of the sum of its edges' cross products, which
// counts every part of the plane the polygon covers once, whatever its shape.
double PolygonArea(const std::vector<Vec3d>& p) {
    double x = 0, y = 0, z = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const Vec3d& a = p[i];
        // The remainder closes the outline by joining the last corner to the first. For the unit
        // square (0,0) (1,0) (1,1) (0,1) the four cross products are 0, 1, 1 and 0, and half their
        // sum is 1.
        const Vec3d& b = p[(i + 1) % p.size()];
        x += a.y * b.z - a.z * b.y;
        y += a.z * b.x - a.x * b.z;
        z += a.x * b.y - a.y * b.x;
    }
    return 0.5 * std::sqrt(x * x + y * y + z * z);
}

template <typename Visit>
void ForEachObject(const standin::Document& document, Visit visit) {
    // Each entry is the head of a list of siblings, not a single object. A list is visited to its
    // end while the first children met on the way are put aside, so parents come before their
    // children but the order is not that of the document. An empty document puts in a null head,
    // and the inner loop ends at once.
    std::vector<const Object*> stack{document.first};
    while (!stack.empty()) {
        const Object* o = stack.back();
        stack.pop_back();
        for (; o; o = Next(o)) {
            if (o->down) stack.push_back(o->down);
            visit(*o);
        }
    }
}

// The area of the imported polygons, every polygon object of the document in its own space.
double ImportedArea(const standin::Document& document) {
    // No matrix is applied, here or in FileArea. Both sums are taken in the meshes' own space, so
    // scaled or mirrored nodes cannot make them differ.
    double area = 0;
    ForEachObject(document, [&](const Object& o) {
        if (!o.polygons) return;
        const auto corner = [&](int32_t i) { return Vec3d{(*o.points)[i].x, (*o.points)[i].y, (*o.points)[i].z}; };
        for (const standin::Polygon& p : *o.polygons) {
            std::vector<Vec3d> corners{corner(p.a), corner(p.b), corner(p.c)};
            // A triangle repeats its third corner, which is left out here so that the outline has
            // no corner twice.
            if (p.d != p.c) corners.push_back(corner(p.d));
            area += PolygonArea(corners);
        }
    });
    return area;
}

// The area of the file's faces as assimp reads them with `steps`, every mesh once for each node
// that shows it, as the import makes an object for each.
double FileArea(const std::string& path, unsigned steps) {
    Assimp::Importer importer;
    const aiScene* s = importer.ReadFile(path, steps | aiProcess_ValidateDataStructure);
    if (!s) {
        ADD_FAILURE() << importer.GetErrorString();
        return 0;
    }
    double area = 0;
    // The order in which nodes are taken does not matter, as only the sum is wanted. A mesh that
    // two nodes show is counted twice, once at each node.
    std::vector<const aiNode*> nodes{s->mRootNode};
    while (!nodes.empty()) {
        const aiNode* node = nodes.back();
        nodes.pop_back();
        for (unsigned c = 0; c < node->mNumChildren; ++c) nodes.push_back(node->mChildren[c]);
        for (unsigned i = 0; i < node->mNumMeshes; ++i) {
            const aiMesh& mesh = *s->mMeshes[node->mMeshes[i]];
            for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
                const aiFace& face = mesh.mFaces[f];
                // Points and lines have no area, and the import makes no polygons of them.
                if (face.mNumIndices < 3) continue;
                std::vector<Vec3d> corners;
                for (unsigned k = 0; k < face.mNumIndices; ++k) {
                    const aiVector3D& v = mesh.mVertices[face.mIndices[k]];
                    corners.push_back({v.x, v.y, v.z});
                }
                area += PolygonArea(corners);
            }
        }
    }
    return area;
}

// Shared by the suites below as their name generator. Paths that differ in punctuation alone would
// give the same name, and gtest does not accept duplicate names within a suite.
std::string ParamName(const char* path) {
    std::string name;
    for (const char* p = path; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

struct ConcaveModel {
    const char* path;
    bool simple;  // its faces are simple planar polygons, whose area the triangles must cover exactly
};

// Needs the import fixture with its reset host, and no plug-in, as the areas are taken from the
// scene itself.
class LargeFaceTest : public ModelImportTest, public ::testing::WithParamInterface<ConcaveModel> {};

// A fan from the first corner covers a concave face wrongly (ConcavePolygon's ring of 66 corners
// came out as a filled disc: 3.2247 where the ring is 0.2455); assimp's triangulation covers it.
TEST_P(LargeFaceTest, TrianglesCoverTheFaceExactly) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath(GetParam().path);
    const standin::SceneContents c = Import(path);
    const double area = ImportedArea(*c.documents.at(0));
    const double assimps = FileArea(path, aiProcess_Triangulate);
    EXPECT_NEAR(area, assimps, 1e-6 * assimps) << "assimp's own triangulation";
    // In an outline that crosses itself the loops can run opposite ways and cancel: (0,0) (1,1)
    // (1,0) (0,1) sums to an area of 0, while triangles that fill both loops have one. The faces
    // themselves are therefore compared for simple outlines, and the self-intersecting model is
    // held to assimp's triangulation.
    if (GetParam().simple) {
        const double faces = FileArea(path, 0);
        EXPECT_NEAR(area, faces, 1e-6 * faces) << "the faces themselves";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, LargeFaceTest,
                         ::testing::Values(ConcaveModel{"Collada/ConcavePolygon.dae", true},
                                           ConcaveModel{"OBJ/concave_polygon.obj", true},
                                           ConcaveModel{"OBJ/space_in_material_name.obj", true},
                                           ConcaveModel{"LWO/LWO2/concave_polygon.lwo", true},
                                           ConcaveModel{"LWO/LWO2/concave_self_intersecting.lwo", false},
                                           ConcaveModel{"IFC/AC14-FZK-Haus.ifc", true}),
                         [](const ::testing::TestParamInfo<ConcaveModel>& info) { return ParamName(info.param.path); });

// ---- welding

// Vertices as assimp would hand them over: positions, and colours where given.
struct TestMesh {
    aiMesh mesh;
    // The arrays must come from new[], because aiMesh takes ownership and frees them with delete[]
    // in its destructor. If colours are given there must be one per position, as the mesh keeps a
    // single vertex count for both.
    explicit TestMesh(const std::vector<aiVector3D>& positions, const std::vector<aiColor4D>& colours = {}) {
        mesh.mNumVertices = static_cast<unsigned>(positions.size());
        mesh.mVertices = new aiVector3D[positions.size()];
        std::copy(positions.begin(), positions.end(), mesh.mVertices);
        // Without colours the channel stays null, which is how assimp marks a mesh that has none.
        if (!colours.empty()) {
            mesh.mColors[0] = new aiColor4D[colours.size()];
            std::copy(colours.begin(), colours.end(), mesh.mColors[0]);
        }
    }
};

TEST(WeldVertices, SameBitsInXYZShareAPoint) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const aiColor4D red(1, 0, 0, 1), blue(0, 0, 1, 1);
    const struct {
        const char* what;
        std::vector<aiVector3D> positions;
        std::vector<aiColor4D> colours;  // weld on colours too
        // The expected point number of each vertex, counted in order of first appearance. With {0,
        // 1, 0, 1, 2}, vertices 0 and 2 share point 0, 1 and 3 share point 1, and vertex 4 is
        // alone on point 2.
        std::vector<uint32_t> pointOf;
    } cases[] = {
        // clang-format off
        {"equal positions, in order of first appearance", {{1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {}, {0, 1, 0, 1, 2}},
        {"-0.0 and +0.0 stay apart, each keeps its bits", {{0, 0, 0}, {-0.0f, 0, 0}, {0, 0, -0.0f}, {0, 0, 0}}, {}, {0, 1, 2, 0}},
        {"NaN equals nothing, not even the same NaN", {{nan, 0, 0}, {nan, 0, 0}, {0, nan, 0}, {1, 1, 1}, {1, 1, 1}}, {}, {0, 1, 2, 3, 3}},
        {"points on both sides of a NaN weld", {{1, 1, 1}, {nan, 1, 1}, {2, 2, 2}, {1, 1, 1}, {2, 2, 2}, {nan, 1, 1}}, {}, {0, 1, 2, 0, 2, 3}},
        {"the next float is another position", {{1, 1, 1}, {std::nextafter(1.0f, 2.0f), 1, 1}, {1, 1, 1}}, {}, {0, 1, 0}},
        // clang-format on
        {"with colours: the same position in two colours is two points",
         {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 2, 2}},
         {red, blue, red, blue},
         {0, 1, 0, 2}},
    };
    for (const auto& c : cases) {
        TestMesh m(c.positions, c.colours);
        const standin::Welding w = standin::WeldVertices(m.mesh, true, !c.colours.empty());
        EXPECT_EQ(w.pointOf, c.pointOf) << c.what;
        // The two tables have to fit together: the vertex that stands for a point must itself map
        // to that point. For {0, 1, 0, 1, 2}, point 2 can be represented by vertex 4 alone.
        for (size_t p = 0; p < w.firstVertex.size(); ++p) EXPECT_EQ(w.pointOf[w.firstVertex[p]], p) << c.what;
        const standin::Welding kept = standin::WeldVertices(m.mesh, false, false);
        std::vector<uint32_t> every(c.positions.size());
        // Fills in 0, 1, 2 and so on: with welding off both tables are the identity, whatever the
        // positions hold, NaN included.
        std::iota(every.begin(), every.end(), 0u);
        EXPECT_EQ(kept.pointOf, every) << c.what << ": without welding every vertex is a point";
        EXPECT_EQ(kept.firstVertex, every) << c.what;
    }
}

struct Arrays {
    std::vector<float> positions, uvs, normals, colours;
    std::vector<uint32_t> corners;
    std::vector<uint8_t> counts;
};

// The record holds bare pointers, so the first extraction is copied here before a second one runs
// and the two are compared. Arrays that were not delivered stay empty; the count of corners or
// points with values tells whether there is one.
Arrays Copy(const VantrelResultRecord& r) {
    Arrays a;
    a.positions.assign(r.positionData, r.positionData + 3 * r.totalPoints);
    a.corners.assign(r.cornerPointIndexData, r.cornerPointIndexData + r.totalCorners);
    a.counts.assign(r.cornerCountData, r.cornerCountData + r.totalPolygons);
    if (r.uvCorners) a.uvs.assign(r.uvData, r.uvData + 2 * r.totalCorners);
    if (r.normalCorners) a.normals.assign(r.normalData, r.normalData + 3 * r.totalCorners);
    if (r.colourPoints) a.colours.assign(r.colourData, r.colourData + 4 * r.totalPoints);
    return a;
}

// Stricter than comparing floats: 0.0 and -0.0 count as different, while a NaN equals another with
// the same bits.
bool SameBits(const float* a, const float* b, int n) {
    for (int i = 0; i < n; ++i)
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    return true;
}

bool AllColoursPerPoint(const standin::Document& document) {
    bool perPoint = true;
    ForEachObject(document, [&](const Object& o) {
        // Objects without a colour tag do not count against the result, so a document with no
        // colours at all also answers true. The caller checks for colours separately.
        if (const Tag* t = FindTag(&o, type::VertexColourTag); t && !t->perPoint) perPoint = false;
    });
    return perPoint;
}

// No two points of an object at the same position bits (welding left none out).
size_t PointsSharingAPosition(const standin::Document& document) {
    size_t shared = 0;
    ForEachObject(document, [&](const Object& o) {
        if (!o.points) return;
        // A new set for each object, as welding works within one mesh: points of two objects may
        // lie at the same position and are not counted.
        std::set<std::array<uint64_t, 3>> seen;
        for (const standin::Vec3& p : *o.points)
            shared +=
                seen.insert({std::bit_cast<uint64_t>(p.x), std::bit_cast<uint64_t>(p.y), std::bit_cast<uint64_t>(p.z)})
                        .second
                    ? 0
                    : 1;
    });
    return shared;
}

// Both counts are totals over the whole document. BoxTextured, for example, has 24 vertices, which
// weld to the 8 corners of its box.
struct WeldModel {
    const char* path;
    int64_t unwelded;  // assimp's vertices
    int64_t welded;
};

class WeldTest : public ModelPluginTest, public ::testing::WithParamInterface<WeldModel> {};

// Welding changes the points only: every corner keeps its position, normal, texture coordinates
// and (where the points take per-point colours) colour bit for bit, and no two points of an
// object are left at the same position.
TEST_P(WeldTest, EveryCornerKeepsItsValues) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath(GetParam().path);
    const int32_t flags = VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS;
    const standin::SceneContents kept = Import(path, false);
    const VantrelResultRecord k = ExtractAll(kept, flags);
    ASSERT_EQ(k.status, 0u);
    // Has to be taken before the second import and extraction, so that the first results no longer
    // depend on the record.
    const Arrays u = Copy(k);
    const standin::SceneContents welded = Import(path);
    const VantrelResultRecord w = ExtractAll(welded, flags);
    ASSERT_EQ(w.status, 0u);

    EXPECT_EQ(k.totalPoints, GetParam().unwelded);
    EXPECT_EQ(w.totalPoints, GetParam().welded);
    EXPECT_EQ(PointsSharingAPosition(*welded.documents.at(0)), 0u);
    // With equal numbers of corners and polygons, corner c means the same corner in both runs. The
    // comparisons below rest on that, and the fatal checks also keep them from reading past either
    // array.
    ASSERT_EQ(w.totalCorners, k.totalCorners);
    ASSERT_EQ(w.totalPolygons, k.totalPolygons);
    EXPECT_TRUE(std::equal(u.counts.begin(), u.counts.end(), w.cornerCountData));
    ASSERT_EQ(w.uvCorners, k.uvCorners);
    ASSERT_EQ(w.normalCorners, k.normalCorners);
    // Where welded vertices differ in colour the tag holds colours per corner, and one colour for
    // the point cannot match each of its former vertices. Such a document is left out of the
    // colour comparison.
    const bool colours = k.colourPoints > 0 && AllColoursPerPoint(*welded.documents.at(0));
    for (int64_t c = 0; c < w.totalCorners; ++c) {
        // The same corner has a different point number in each run, so positions and colours are
        // looked up through that run's own index. Texture coordinates and normals are stored per
        // corner and use c in both.
        const uint32_t pw = w.cornerPointIndexData[c], pu = u.corners[c];
        ASSERT_TRUE(SameBits(w.positionData + 3 * pw, u.positions.data() + 3 * pu, 3)) << "corner " << c;
        if (w.uvCorners) {
            ASSERT_TRUE(SameBits(w.uvData + 2 * c, u.uvs.data() + 2 * c, 2)) << "corner " << c;
        }
        if (w.normalCorners) {
            ASSERT_TRUE(SameBits(w.normalData + 3 * c, u.normals.data() + 3 * c, 3)) << "corner " << c;
        }
        if (colours) {
            ASSERT_TRUE(SameBits(w.colourData + 4 * pw, u.colours.data() + 4 * pu, 4)) << "corner " << c;
        }
    }
}

// spider.obj: its 19 groups use 734 positions (722 over the whole file, as groups meet).
INSTANTIATE_TEST_SUITE_P(Models, WeldTest,
                         ::testing::Values(WeldModel{"OBJ/spider.obj", 4104, 734},
                                           WeldModel{"glTF2/BoxTextured-glTF/BoxTextured.gltf", 24, 8},
                                           WeldModel{"Collada/kwxport_test_vcolors.dae", 36, 16},
                                           WeldModel{"FBX/cubes_with_mirroring_and_pivot.fbx", 840, 220},
                                           WeldModel{"Collada/duck.dae", 8500, 2108},
                                           WeldModel{"OBJ/concave_polygon.obj", 66, 64}),
                         [](const ::testing::TestParamInfo<WeldModel>& info) { return ParamName(info.param.path); });

}  // namespace
}  // namespace vantrel_test
