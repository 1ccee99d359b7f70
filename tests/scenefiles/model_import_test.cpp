// Model import through assimp: the tags a mesh becomes, the object tree a node tree becomes, and
// the world-space positions that reach the plug-in, checked against assimp's own pre-transformed vertices.

#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "host/plugin_fixture.h"
#include "model_import.h"
#include "standin.h"

namespace vantrel_test {
namespace {

using standin::Object;
using standin::Tag;
namespace type = standin::type;

const Tag* FindTag(const Object* o, int32_t tagType) {
    for (const Tag* t = o->firstTag; t; t = NextTag(t))
        if (t->type == tagType) return t;
    return nullptr;
}

std::string ModelPath(const std::string& relative) {
#ifdef VANTREL_ASSIMP_MODELS
    return std::string(VANTREL_ASSIMP_MODELS) + "/" + relative;
#else
    return relative;
#endif
}

#ifdef VANTREL_ASSIMP_MODELS
#define SKIP_WITHOUT_MODELS()
#else
#define SKIP_WITHOUT_MODELS() GTEST_SKIP() << "assimp-testmodels is not installed"
#endif

standin::SceneContents Import(const std::string& path) {
    standin::SceneContents contents;
    std::string error;
    EXPECT_TRUE(standin::ImportModel(path, standin::host().scene, &contents, &error)) << error;
    return contents;
}

// ---- fixed point

TEST(NormalToFixed, ScalesRoundsAndClamps) {
    const struct {
        float value;
        int16_t fixed;
    } cases[] = {
        {1.0f, 32000},        {-1.0f, -32000},      {0.0f, 0},           {-0.0f, 0},
        {0.5f, 16000},        {0.001953125f, 63},   {-0.001953125f, -63},  // 62.5 and -62.5: half away from zero
        {1.0239f, 32765},     {1.024f, 32767},      {-1.024f, -32768},   {1.5f, 32767},
        {-1.5f, -32768},      {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},              {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(standin::NormalToFixed(c.value), c.fixed) << c.value;
}

// ---- tags of one mesh

class ModelImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::host().Reset();
        dir = std::filesystem::temp_directory_path() /
              ("vantrel-model-import-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir;
};

// A pentagon, a quadrangle, a triangle, a line and a point, each corner its own vertex as OBJ
// files give them; normals beyond unit length and a tiny one; a colour per vertex.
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

TEST_F(ModelImportTest, MeshBecomesPolygonObjectWithItsTags) {
    Write("fan.mtl", "newmtl Red\nKd 1 0 0\n");
    const standin::SceneContents c = Import(Write("fan.obj", kFanObj));
    ASSERT_EQ(c.documents.size(), 1u);
    EXPECT_EQ(standin::host().scene.Active(), c.documents[0]);
    // The OBJ importer puts the mesh into a child node of the root; find the one polygon object.
    const Object* mesh = c.documents[0]->first;
    while (mesh && mesh->type != type::PolygonObject) mesh = mesh->down;
    ASSERT_NE(mesh, nullptr);

    ASSERT_TRUE(mesh->points.has_value());
    ASSERT_EQ(mesh->points->size(), 15u) << "every vertex is a point, also those of the line and the point";
    EXPECT_EQ((*mesh->points)[3].x, 0.5);
    EXPECT_EQ((*mesh->points)[3].y, 1.5);
    const std::vector<standin::Polygon> expected = {{0, 1, 2, 2}, {0, 2, 3, 3}, {0, 3, 4, 4}, {5, 6, 7, 8}, {9, 10, 11, 11}};
    ASSERT_EQ(mesh->polygons->size(), expected.size()) << "a fan of three, a quadrangle, a triangle; no line, no point";
    for (size_t i = 0; i < expected.size(); ++i) {
        const standin::Polygon& p = (*mesh->polygons)[i];
        EXPECT_TRUE(p.a == expected[i].a && p.b == expected[i].b && p.c == expected[i].c && p.d == expected[i].d)
            << "polygon " << i << ": " << p.a << " " << p.b << " " << p.c << " " << p.d;
    }

    const Tag* uvw = FindTag(mesh, type::UvwTag);
    ASSERT_NE(uvw, nullptr);
    ASSERT_EQ(uvw->uvw.size(), 5u) << "one entry per polygon";
    const double second[12] = {0, 0, 0, 1, 1, 0, 0.5, 1.5, 0, 0.5, 1.5, 0};  // corners 0, 2, 3 and 3 again
    for (int k = 0; k < 12; ++k) EXPECT_EQ(uvw->uvw[1].v[k], second[k]) << k;

    const Tag* normal = FindTag(mesh, type::NormalTag);
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->entryCount, 5);
    EXPECT_EQ(normal->entrySize, 24);
    const std::vector<int16_t> n = Values<int16_t>(normal);
    ASSERT_EQ(n.size(), 60u);
    const std::vector<int16_t> secondNormals = {0, 0, 32000, 0, 0, -32768, 63, 0, 0, 63, 0, 0};
    EXPECT_EQ(std::vector<int16_t>(n.begin() + 12, n.begin() + 24), secondNormals)
        << "beyond unit length clamps, 62.5 rounds away from zero, a triangle repeats its third corner";

    const Tag* colour = FindTag(mesh, type::VertexColourTag);
    ASSERT_NE(colour, nullptr);
    EXPECT_TRUE(colour->perPoint);
    const std::vector<float> rgba = Values<float>(colour);
    ASSERT_EQ(rgba.size(), 60u) << "4 per point";
    EXPECT_EQ(std::vector<float>(rgba.begin() + 12, rgba.begin() + 16), (std::vector<float>{1, 1, 0, 1}));

    const Tag* texture = FindTag(mesh, type::TextureTag);
    ASSERT_NE(texture, nullptr);
    ASSERT_NE(texture->material, nullptr);
    EXPECT_EQ(texture->material->name, "Red");
    EXPECT_FALSE(texture->restriction.has_value()) << "the material covers the whole mesh";
}

TEST_F(ModelImportTest, UnreadableFileIsNamedAndChangesNothing) {
    standin::Document* before = standin::host().scene.AddDocument(true);
    for (const std::string& path : {(dir / "missing.obj").string(), Write("noise.xyz", "no model at all\n")}) {
        std::string error;
        EXPECT_FALSE(standin::ImportModel(path, standin::host().scene, nullptr, &error));
        EXPECT_EQ(error.rfind(path + ": cannot import the model: ", 0), 0u) << error;
        EXPECT_GT(error.size(), path.size() + 28) << "assimp's reason follows";
        EXPECT_EQ(standin::host().scene.Active(), before);
    }
}

// assimp loops forever on this PLY file cut inside its header: the import is bounded, the child
// that runs it is killed, and the scene is unchanged. A good file imports within the same limit.
TEST_F(ModelImportTest, AnImportThatHangsEndsAtItsTimeLimit) {
    SKIP_WITHOUT_MODELS();
    std::ifstream in(ModelPath("PLY/cube.ply"), std::ios::binary);
    std::string cube((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(cube.size(), 98u);
    const std::string cut = Write("cut.ply", cube.substr(0, 98));
    standin::Document* before = standin::host().scene.AddDocument(true);
    std::string error;
    EXPECT_FALSE(standin::ImportModel(cut, standin::host().scene, nullptr, &error, {}, 1.5));
    EXPECT_EQ(error, cut + ": cannot import the model: the import did not finish within 1.5 s "
                           "(VANTREL_IMPORT_TIMEOUT sets the limit in seconds)");
    EXPECT_EQ(standin::host().scene.Active(), before);
    EXPECT_EQ(before->first, nullptr);

    const standin::SceneContents whole = Import(Write("cube.ply", cube));
    ASSERT_EQ(whole.documents.size(), 1u);
    EXPECT_EQ(standin::host().scene.Active(), whole.documents[0]);
}

TEST(ModelImportLimit, TheDefaultLimitComesFromTheEnvironment) {
    const char* saved = std::getenv("VANTREL_IMPORT_TIMEOUT");
    const std::string keep = saved ? saved : "";
    const struct {
        const char* value;
        double seconds;
    } cases[] = {{"7", 7.0}, {"0.25", 0.25}, {"0", 120.0}, {"-3", 120.0}, {"ten", 120.0}, {"5s", 120.0}, {"", 120.0}};
    for (const auto& c : cases) {
        ::setenv("VANTREL_IMPORT_TIMEOUT", c.value, 1);
        EXPECT_EQ(standin::DefaultImportSeconds(), c.seconds) << c.value;
    }
    ::unsetenv("VANTREL_IMPORT_TIMEOUT");
    EXPECT_EQ(standin::DefaultImportSeconds(), 120.0);
    if (saved) ::setenv("VANTREL_IMPORT_TIMEOUT", keep.c_str(), 1);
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
    EXPECT_EQ(cube2->down->name, "Куб1");
    EXPECT_EQ(cube2->down->type, type::PolygonObject);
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
        EXPECT_EQ(mesh->local.v[0], 0.0);
        EXPECT_EQ(mesh->local.v[3], 1.0) << "mesh children sit at their node's origin";
        EXPECT_NE(FindTag(mesh, type::VertexColourTag), nullptr);
        materials.push_back(FindTag(mesh, type::TextureTag)->material->name.value_or("?"));
    }
    EXPECT_EQ(materials, (std::vector<std::string>{"bottom", "top", "side"}));
}

// glTF's root turns y up into z up: its rows are (1 0 0 0), (0 0 1 0), (0 -1 0 0).
TEST_F(ModelImportTest, MatrixColumnsBecomeAxes) {
    SKIP_WITHOUT_MODELS();
    const standin::SceneContents c = Import(ModelPath("glTF2/BoxTextured-glTF/BoxTextured.gltf"));
    const standin::Matrix& m = c.documents.at(0)->first->local;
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
    std::sort(reference.begin(), reference.end(), [](const Vec& a, const Vec& b) { return a.x < b.x; });
    std::vector<bool> used(reference.size(), false);
    size_t unmatched = 0;
    for (const Vec& p : extracted) {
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
    double extent = 1;
};

// assimp's own world-space vertices, and the polygons and corners its faces make once split.
Reference PreTransformed(const std::string& path) {
    Assimp::Importer importer;
    const aiScene* s = importer.ReadFile(path, aiProcess_PreTransformVertices | aiProcess_ValidateDataStructure);
    Reference r;
    if (!s) {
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
        plugin->Begin(flags, table);
        for (const Object* o = c.documents.at(0)->first; o; o = Next(o))
            EXPECT_EQ(Visit(const_cast<Object*>(o), o->local, true), 1);
        return Result();
    }
};

class WorldPositionTest : public ModelPluginTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WorldPositionTest, MatchAssimpsPreTransformedVertices) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath(GetParam());
    const standin::SceneContents c = Import(path);
    const VantrelResultRecord r = ExtractAll(c);
    const Reference ref = PreTransformed(path);
    ASSERT_EQ(r.status, 0u);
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
    EXPECT_EQ(UnmatchedPoints(extracted, ref.points, tol), 0u) << "of " << extracted.size() << " points, tolerance " << tol;
}

INSTANTIATE_TEST_SUITE_P(Models, WorldPositionTest,
                         ::testing::Values("OBJ/spider.obj", "OBJ/testmixed.obj", "OBJ/concave_polygon.obj",
                                           "glTF2/BoxTextured-glTF/BoxTextured.gltf",
                                           "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb",
                                           "FBX/cubes_with_mirroring_and_pivot.fbx", "FBX/cubes_with_names.fbx",
                                           "Collada/duck.dae", "Collada/kwxport_test_vcolors.dae"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* p = info.param; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Texture coordinates reach the plug-in exactly, normals to the fixed point's step.
TEST_F(ModelPluginTest, UvsAndNormalsOfAMeshReachThePlugin) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath("glTF2/BoxTextured-glTF/BoxTextured.gltf");
    const standin::SceneContents c = Import(path);
    const Object* mesh = c.documents.at(0)->first->down;
    ASSERT_NE(mesh, nullptr);
    plugin->Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS, nullptr);
    ASSERT_EQ(Visit(const_cast<Object*>(mesh), Identity()), 1);
    const VantrelResultRecord r = Result();

    Assimp::Importer importer;
    const aiMesh& source = *importer.ReadFile(path, aiProcess_ValidateDataStructure)->mMeshes[0];
    ASSERT_EQ(r.uvCorners, r.totalCorners);
    ASSERT_EQ(r.normalCorners, r.totalCorners);
    ASSERT_EQ(r.totalCorners, 3 * static_cast<int64_t>(source.mNumFaces));
    for (int64_t k = 0; k < r.totalCorners; ++k) {
        const uint32_t vertex = r.cornerPointIndexData[k];
        ASSERT_LT(vertex, source.mNumVertices);
        EXPECT_EQ(r.uvData[2 * k], source.mTextureCoords[0][vertex].x) << "corner " << k;
        EXPECT_EQ(r.uvData[2 * k + 1], source.mTextureCoords[0][vertex].y) << "corner " << k;
        const aiVector3D& n = source.mNormals[vertex];
        EXPECT_NEAR(r.normalData[3 * k], n.x, 1.6e-5) << "corner " << k;
        EXPECT_NEAR(r.normalData[3 * k + 1], n.y, 1.6e-5) << "corner " << k;
        EXPECT_NEAR(r.normalData[3 * k + 2], n.z, 1.6e-5) << "corner " << k;
    }
}

TEST_F(ModelPluginTest, VertexColoursReachThePlugin) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath("Collada/kwxport_test_vcolors.dae");
    const standin::SceneContents c = Import(path);
    const VantrelResultRecord r = ExtractAll(c, VANTREL_REQUEST_COLOURS);
    ASSERT_EQ(r.colourPoints, r.totalPoints);

    Assimp::Importer importer;
    const aiScene* s = importer.ReadFile(path, aiProcess_ValidateDataStructure);
    const aiNode* node = s->mRootNode->mChildren[0];
    int64_t point = 0;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        const aiMesh& mesh = *s->mMeshes[node->mMeshes[i]];
        for (unsigned v = 0; v < mesh.mNumVertices; ++v, ++point) {
            const aiColor4D& col = mesh.mColors[0][v];
            const float* got = r.colourData + 4 * point;
            EXPECT_TRUE(got[0] == col.r && got[1] == col.g && got[2] == col.b && got[3] == col.a) << "point " << point;
        }
    }
    EXPECT_EQ(point, r.totalPoints);
}

// Every mesh's material reaches its polygons through the texture tag and the material table.
TEST_F(ModelPluginTest, MaterialsNumberThePolygonsOfTheirMeshes) {
    SKIP_WITHOUT_MODELS();
    const std::string path = ModelPath("OBJ/spider.obj");
    Assimp::Importer importer;
    const aiScene* s = importer.ReadFile(path, aiProcess_ValidateDataStructure);
    std::map<std::string, int> numbers;
    std::string table = "99";
    for (unsigned m = 0; m < s->mNumMaterials; ++m) {
        aiString name;
        s->mMaterials[m]->Get(AI_MATKEY_NAME, name);
        numbers[name.C_Str()] = static_cast<int>(10 + m);
        table.append("\x1e").append(std::to_string(10 + m)).append("\x1f").append(name.C_Str());
    }
    const standin::SceneContents c = Import(path);
    const VantrelResultRecord r = ExtractAll(c, 0, table.c_str());
    ASSERT_EQ(r.status, 0u);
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
            for (unsigned f = 0; f < mesh.mNumFaces; ++f, ++polygon)
                ASSERT_EQ(r.materialData[polygon], numbers[name.C_Str()]) << "polygon " << polygon << " of " << node->mName.C_Str();
        }
    }
    EXPECT_EQ(polygon, r.totalPolygons);
}

}  // namespace
}  // namespace vantrel_test

