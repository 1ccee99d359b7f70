// The import child process: the limits it runs under (time, stall, memory) and how they are set,
// and the binary scene stream that hands its scene over, checked field by field against what an
// import in this process builds.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "import_here.h"
#include "model_import.h"
#include "scene_transfer.h"
#include "standin.h"

namespace vantrel_test {
namespace {

using standin::Material;
using standin::Object;
using standin::Tag;

// ---- comparing two scenes

// Expects b to hold what a holds: the same documents, object trees (next, down, caches), fields,
// tags and materials, each material at the same place of its contents' list.
class SceneComparer {
public:
    SceneComparer(const standin::SceneContents& a, const standin::SceneContents& b) : a_(a), b_(b) {}

    void Expect() {
        ASSERT_EQ(a_.documents.size(), b_.documents.size());
        ASSERT_EQ(a_.materials.size(), b_.materials.size());
        for (size_t m = 0; m < a_.materials.size(); ++m) Same(a_.materials[m], b_.materials[m], "material");
        for (size_t d = 0; d < a_.documents.size(); ++d) {
            EXPECT_EQ(a_.documents[d] == a_.active, b_.documents[d] == b_.active) << "document " << d;
            Same(a_.documents[d]->first, b_.documents[d]->first, "document " + std::to_string(d));
        }
        ASSERT_EQ(a_.notes.size(), b_.notes.size());
        for (size_t n = 0; n < a_.notes.size(); ++n) {
            EXPECT_EQ(a_.notes[n].object, b_.notes[n].object) << "note " << n;
            EXPECT_EQ(a_.notes[n].what, b_.notes[n].what) << "note " << n;
        }
        while (!pending_.empty()) {
            auto [x, y, where] = pending_.back();
            pending_.pop_back();
            Fields(*x, *y, where);
        }
    }

private:
    void Same(const Material* x, const Material* y, const std::string& where) {
        ASSERT_EQ(x == nullptr, y == nullptr) << where;
        if (!x) return;
        EXPECT_EQ(x->name, y->name) << where;
        EXPECT_EQ(x->type, y->type) << where;
        EXPECT_EQ(x->colour, y->colour) << where;
        if (auto [at, fresh] = materials_.emplace(x, y); !fresh) {
            EXPECT_EQ(at->second, y) << where << ": one material";
        }
    }
    void Same(const Object* x, const Object* y, const std::string& where) {
        ASSERT_EQ(x == nullptr, y == nullptr) << where;
        if (!x) return;
        if (auto [at, fresh] = objects_.emplace(x, y); !fresh) {
            EXPECT_EQ(at->second, y) << where << ": one object reached twice";
            return;
        }
        pending_.push_back({x, y, where + "/" + x->name.value_or("?")});
    }
    void Fields(const Object& x, const Object& y, const std::string& where) {
        EXPECT_EQ(x.type, y.type) << where;
        EXPECT_EQ(x.name, y.name) << where;
        EXPECT_EQ(std::memcmp(&x.local, &y.local, sizeof x.local), 0) << where;
        ASSERT_EQ(x.points.has_value(), y.points.has_value()) << where;
        if (x.points) {
            EXPECT_TRUE(SameBytes(*x.points, *y.points)) << where << " points";
        }
        ASSERT_EQ(x.polygons.has_value(), y.polygons.has_value()) << where;
        if (x.polygons) {
            EXPECT_TRUE(SameBytes(*x.polygons, *y.polygons)) << where << " polygons";
        }
        EXPECT_EQ(x.pointCountOverride, y.pointCountOverride) << where;
        EXPECT_EQ(x.polygonCountOverride, y.polygonCountOverride) << where;
        const Node* s = x.firstTag;
        const Node* t = y.firstTag;
        for (int k = 0; s || t; ++k, s = s->next, t = t->next) {
            ASSERT_TRUE(s && t) << where << ": a different number of tags";
            Fields(*static_cast<const Tag*>(s), *static_cast<const Tag*>(t), where + " tag " + std::to_string(k));
        }
        Same(static_cast<const Object*>(x.next), static_cast<const Object*>(y.next), where + " next");
        Same(x.down, y.down, where + " down");
        Same(x.cache, y.cache, where + " cache");
        Same(x.deformCache, y.deformCache, where + " deformed cache");
    }
    void Fields(const Tag& x, const Tag& y, const std::string& where) {
        EXPECT_EQ(x.type, y.type) << where;
        EXPECT_EQ(x.name, y.name) << where;
        EXPECT_TRUE(SameBytes(x.uvw, y.uvw)) << where << " uvw";
        EXPECT_EQ(x.raw, y.raw) << where;
        EXPECT_EQ(x.hasData, y.hasData) << where;
        EXPECT_EQ(x.entryCountOverride, y.entryCountOverride) << where;
        EXPECT_EQ(x.entrySize, y.entrySize) << where;
        EXPECT_EQ(x.entryCount, y.entryCount) << where;
        EXPECT_EQ(x.perPoint, y.perPoint) << where;
        EXPECT_EQ(x.hasSettings, y.hasSettings) << where;
        EXPECT_EQ(x.restriction, y.restriction) << where;
        EXPECT_EQ(x.selection, y.selection) << where;
        Same(x.material, y.material, where + " material");
    }
    template <class T>
    static bool SameBytes(const std::vector<T>& x, const std::vector<T>& y) {
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
    }
    using Node = standin::Node;
    struct Pair {
        const Object* x;
        const Object* y;
        std::string where;
    };
    const standin::SceneContents& a_;
    const standin::SceneContents& b_;
    std::map<const Object*, const Object*> objects_;
    std::map<const Material*, const Material*> materials_;
    std::vector<Pair> pending_;
};

std::string Stream(const standin::SceneContents& contents) {
    std::string bytes;
    EXPECT_TRUE(standin::WriteSceneStream(contents, [&](const void* b, size_t n) {
        bytes.append(static_cast<const char*>(b), n);
        return true;
    }));
    return bytes;
}

bool ReadStream(const std::string& bytes, standin::Scene& scene, standin::SceneContents* contents, std::string* error,
                uint64_t size) {
    size_t at = 0;
    const standin::ByteSource source = [&](void* to, size_t n) {
        if (n > bytes.size() - at) return false;
        std::memcpy(to, bytes.data() + at, n);
        at += n;
        return true;
    };
    return standin::ReadSceneStream(source, size, scene, contents, error);
}

// A scene with every field of every record away from its default somewhere: two documents, the
// second active; caches and deformed caches with siblings; one object reached as a cache and as a
// child's cache alike; tags of every kind; a material no list names; names unset, empty and not
// UTF-8; notes.
standin::SceneContents EveryField(standin::Scene& scene) {
    standin::SceneContents c;
    Material* listed = scene.NewMaterial("Wood");
    Material* unnamed = scene.NewMaterial(std::nullopt);
    Material* unlisted = scene.NewMaterial(std::string("\xff\xfe", 2));
    unlisted->type = 1234;
    listed->colour = std::array<float, 4>{0.5f, -0.0f, 1e30f, 1};
    c.materials = {listed, unnamed};
    c.documents = {scene.AddDocument(false), scene.AddDocument(false)};
    c.active = c.documents[1];

    Object* top = scene.NewPolygonObject({{1, 2, 3}, {-0.0, 1e-310, 4}}, {{0, 1, 1, 1}}, "Top");
    top->local.v[0] = 0.1;
    top->pointCountOverride = -7;
    top->polygonCountOverride = 1 << 30;
    scene.AddTop(c.documents[1], top);
    Object* second = scene.NewObject(5140, std::string());
    scene.AddTop(c.documents[1], second);
    Object* child = scene.NewObject(424242, std::nullopt);
    child->points = std::vector<standin::Vec3>{};  // present and empty, unlike absent
    scene.AddChild(top, child);
    Object* cache = scene.NewPolygonObject({{5, 6, 7}}, {}, "cache");
    Object* cacheSibling = scene.NewObject(5140, "after the cache");
    scene.AddSibling(cache, cacheSibling);
    scene.SetCache(top, cache);
    scene.SetDeformCache(second, scene.NewObject(5100, "deformed"));
    scene.SetCache(child, cache);  // reached twice
    scene.AddTop(c.documents[0], scene.NewObject(5140, "first document"));

    standin::PolygonUvw uvw{};
    for (int k = 0; k < 12; ++k) uvw.v[k] = k * 0.25;
    scene.AddUvwTag(top, {uvw, uvw});
    scene.AddNormalTag(top, {1, -2, 3, 32767, -32768, 0, 0, 0, 0, 0, 0, 0}, 1, 24);
    scene.AddColourTag(top, false, std::vector<float>(16, 0.5f));
    Tag* colour = scene.AddColourTag(cache, true, {1, 0, 0, 1});
    colour->hasData = false;
    colour->entryCountOverride = 99;
    scene.AddTextureTag(top, listed, "Tip");
    Tag* texture = scene.AddTextureTag(child, unlisted, std::nullopt);
    texture->hasSettings = false;
    scene.AddTextureTag(child, nullptr, std::string());
    scene.AddSelectionTag(top, "Tip", std::vector<int32_t>{0, 5, -1});
    scene.AddSelectionTag(child, std::nullopt, std::nullopt);
    Tag* odd = scene.AddTag(second, 77);
    odd->raw = {1, 2, 3};
    odd->name = "odd";
    c.notes = {{"Top/#0", "3 lines left out"}, {"", std::string("\0\xff", 2)}};
    return c;
}

class SceneStreamTest : public ::testing::Test {
protected:
    void SetUp() override { standin::host().Reset(); }
};

TEST_F(SceneStreamTest, CarriesEveryFieldAndLink) {
    standin::Scene from;
    const standin::SceneContents written = EveryField(from);
    const std::string bytes = Stream(written);
    standin::Scene& to = standin::host().scene;
    standin::SceneContents read;
    std::string error;
    ASSERT_TRUE(ReadStream(bytes, to, &read, &error, bytes.size())) << error;
    SceneComparer(written, read).Expect();
    EXPECT_EQ(to.Active(), read.documents[1]);
    // The material no list names arrives too, where its tag refers to it, and stays off the list.
    const Object* child = read.documents[1]->first->down;
    EXPECT_EQ(static_cast<const Tag*>(child->firstTag)->material->name, std::string("\xff\xfe", 2));
    EXPECT_EQ(read.materials.size(), 2u);
}

// An array made as the stream is written goes out as the field it stands for would, in pieces
// of any size up to the limit; one that gives fewer or more bytes than it says, or pieces that
// are too large, or elements of another size, fails the writing.
TEST_F(SceneStreamTest, MadeArraysGoOutAsTheFieldsTheyStandFor) {
    standin::Scene from;
    const standin::SceneContents contents = EveryField(from);
    const std::string expected = Stream(contents);
    Object* top = contents.documents[1]->first;
    Tag* uvws = static_cast<Tag*>(top->firstTag);
    const std::vector<standin::Vec3> points = *top->points;
    const std::vector<standin::PolygonUvw> entries = uvws->uvw;
    top->points->clear();
    uvws->uvw.clear();
    // Bytes of `array` in pieces of `piece` bytes, `extra` more or fewer in all.
    const auto made = [](const auto& array, size_t piece, int extra, size_t elementBytes) {
        using T = typename std::decay_t<decltype(array)>::value_type;
        return standin::MadeArray{array.size(), elementBytes, [&array, piece, extra](const standin::ByteSink& sink) {
                                      std::string bytes(reinterpret_cast<const char*>(array.data()),
                                                        array.size() * sizeof(T));
                                      bytes.resize(bytes.size() + extra, 'x');
                                      for (size_t at = 0; at < bytes.size(); at += piece)
                                          if (!sink(bytes.data() + at, std::min(piece, bytes.size() - at)))
                                              return false;
                                      return true;
                                  }};
    };
    const struct {
        const char* what;
        size_t piece;
        int extra;
        size_t elementBytes;
        bool ok;
    } cases[] = {
        {"whole", standin::kMadePieceBytes, 0, sizeof(standin::Vec3), true},
        {"a byte at a time", 1, 0, sizeof(standin::Vec3), true},
        {"a byte short", 5, -1, sizeof(standin::Vec3), false},
        {"a byte over", 5, 1, sizeof(standin::Vec3), false},
        {"elements of another size", 5, 0, sizeof(float), false},
    };
    for (const auto& c : cases) {
        standin::MadeArrays arrays;
        arrays.byField[&*top->points] = made(points, c.piece, c.extra, c.elementBytes);
        arrays.byField[&uvws->uvw] = made(entries, 7, 0, sizeof(standin::PolygonUvw));
        std::string bytes;
        const bool written = standin::WriteSceneStream(
            contents,
            [&](const void* b, size_t n) {
                bytes.append(static_cast<const char*>(b), n);
                return true;
            },
            &arrays);
        EXPECT_EQ(written, c.ok) << c.what;
        EXPECT_EQ(standin::SceneStreamBytes(contents, &arrays), expected.size()) << c.what;
        if (c.ok) {
            EXPECT_EQ(bytes, expected) << c.what;
        }
    }
    standin::MadeArrays large;
    std::vector<standin::Vec3> many(standin::kMadePieceBytes / sizeof(standin::Vec3) + 1);
    large.byField[&*top->points] = made(many, standin::kMadePieceBytes + 12, 0, sizeof(standin::Vec3));
    EXPECT_FALSE(standin::WriteSceneStream(
        contents, [](const void*, size_t) { return true; }, &large))
        << "a piece beyond the limit";
}

// Every cut of the stream, and streams that lie about their contents, are refused and leave the
// scene as it was.
TEST_F(SceneStreamTest, RefusesWhatIsNotOneWholeSceneAndChangesNothing) {
    standin::Scene from;
    const standin::SceneContents contents = EveryField(from);
    const std::string bytes = Stream(contents);
    // The active document's number stands before the notes, at the end.
    size_t notesBytes = 8;
    for (const standin::ImportNote& note : contents.notes) notesBytes += 16 + note.object.size() + note.what.size();
    const size_t activeAt = bytes.size() - notesBytes - 4;
    standin::Scene& to = standin::host().scene;
    standin::Document* before = to.AddDocument(true);
    const auto refused = [&](const std::string& stream, uint64_t size, const std::string& why) {
        std::string error;
        standin::SceneContents contents;
        EXPECT_FALSE(ReadStream(stream, to, &contents, &error, size)) << why;
        EXPECT_FALSE(error.empty()) << why;
        EXPECT_EQ(to.Active(), before) << why;
        EXPECT_TRUE(contents.documents.empty()) << why;
    };
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        refused(bytes.substr(0, cut), bytes.size(), "the stream cut at " + std::to_string(cut));
        refused(bytes, cut, "a length of " + std::to_string(cut));
    }
    refused(bytes + "x", bytes.size() + 1, "a byte after the end");
    const auto patched = [&](size_t at, const void* value, size_t size) {
        std::string copy = bytes;
        copy.replace(at, size, static_cast<const char*>(value), size);
        return copy;
    };
    const uint64_t huge = uint64_t{1} << 60;
    refused(patched(8, &huge, sizeof huge), bytes.size(), "a material count beyond the stream");
    const uint64_t tooMany = 100;
    refused(patched(16, &tooMany, sizeof tooMany), bytes.size(), "more listed materials than there are");
    const uint32_t noSuchDocument = 7;
    refused(patched(activeAt, &noSuchDocument, 4), bytes.size(), "an active document beyond the documents");
    const uint64_t moreNotes = 3;
    refused(patched(activeAt + 4, &moreNotes, sizeof moreNotes), bytes.size(), "more notes than there are");
    const uint32_t magic = 0;
    refused(patched(0, &magic, 4), bytes.size(), "no scene stream");
}

// ---- the import child against an import in this process

class ImportProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::host().Reset();
        dir =
            std::filesystem::temp_directory_path() / ("vantrel-import-process-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path dir;
};

// An OBJ file with what a model can bring: several objects (a node with one mesh and a node with
// two), a material per mesh, an unnamed group, texture coordinates, normals, vertex colours, a
// pentagon, and a name that is not UTF-8.
const char* const kModelObj = "mtllib model.mtl\n"
                              "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 1 1 0 0 0 1\nv 0 1 0 1 1 1\nv 0.5 2 0 0 0 0\n"
                              "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nvn 0 0.6 0.8\n"
                              "o First\nusemtl Red\nf 1/1/1 2/2/1 3/3/2 4/4/2\nf 1/1/1 2/2/1 3/3/1 5/4/1 4/4/2\n"
                              "o Second\xff\nusemtl Blue\nf 2/2/1 3/3/1 5/4/2\nusemtl Red\nf 1 2 3\n";

TEST_F(ImportProcessTest, TheChildHandsOverWhatAnImportHereBuilds) {
    Write("model.mtl", "newmtl Red\nKd 1 0 0\nnewmtl Blue\nKd 0 0 1\n");
    const std::string path = Write("model.obj", kModelObj);
    standin::Scene here;
    standin::SceneContents expected;
    std::string error;
    ASSERT_TRUE(standin::ImportHere(path, {}, here, &expected, &error, {})) << error;
    standin::SceneContents imported;
    ASSERT_TRUE(standin::ImportModel(path, standin::host().scene, &imported, &error, {}, standin::ImportLimits{}))
        << error;
    SceneComparer(expected, imported).Expect();
    EXPECT_EQ(standin::host().scene.Active(), imported.active);
    EXPECT_NE(Stream(expected).find("Second\xff"), std::string::npos) << "names go over byte for byte";
}

// ---- limits

TEST(ImportLimitsTest, SecondsAndGigabytesAreDecimalNumbersInRange) {
    const struct {
        const char* text;
        double value;  // 0: refused
    } seconds[] = {{"7", 7},         {"0.25", 0.25}, {"86400", 86400}, {"120.", 120}, {"", 0},     {"abc", 0},
                   {"0", 0},         {"-5", 0},      {"nan", 0},       {"inf", 0},    {"0x10", 0}, {"1e10", 0},
                   {"86400.001", 0}, {" 7", 0},      {"7 ", 0},        {"7s", 0},     {"+7", 0}};
    for (const auto& c : seconds) {
        double value = -1;
        std::string why;
        EXPECT_EQ(standin::ParseImportSeconds(c.text, value, &why), c.value > 0) << c.text;
        if (c.value > 0) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            std::string expected = "\"";
            expected.append(c.text).append(
                "\" is not a number of seconds (a decimal number above 0 and at most 86400)");
            EXPECT_EQ(why, expected);
        }
    }
    const struct {
        const char* text;
        double value;
    } gigabytes[] = {{"1", 1},  {"0.5", 0.5}, {"100000", 100000}, {"0", 0},
                     {"-1", 0}, {"1G", 0},    {"100001", 0},      {"", 0}};
    for (const auto& c : gigabytes) {
        double value = -1;
        EXPECT_EQ(standin::ParseImportMemoryGb(c.text, value, nullptr), c.value > 0) << c.text;
        if (c.value > 0) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Saves and restores the two variables around a test.
class EnvironmentTest : public ImportProcessTest {
protected:
    void SetUp() override {
        ImportProcessTest::SetUp();
        for (const char* name : kNames)
            if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    void TearDown() override {
        for (const char* name : kNames) {
            if (saved_.count(name)) ::setenv(name, saved_[name].c_str(), 1);
            else ::unsetenv(name);
        }
        ImportProcessTest::TearDown();
    }
    static constexpr const char* kNames[] = {"VANTREL_IMPORT_TIMEOUT", "VANTREL_IMPORT_MEMORY"};
    std::map<std::string, std::string> saved_;
};

TEST_F(EnvironmentTest, BadSettingsAreRefusedWithTheVariablesName) {
    const std::string path = Write("tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const struct {
        const char* timeout;
        const char* memory;
        const char* message;  // null: accepted
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"30", "2.5", nullptr},
        {"", nullptr, "VANTREL_IMPORT_TIMEOUT: \"\" is not a number of seconds"},
        {"0x10", nullptr, "VANTREL_IMPORT_TIMEOUT: \"0x10\" is not a number of seconds"},
        {"inf", nullptr, "VANTREL_IMPORT_TIMEOUT: \"inf\" is not a number of seconds"},
        {"10", "lots", "VANTREL_IMPORT_MEMORY: \"lots\" is not a number of GB"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : {std::pair{kNames[0], c.timeout}, std::pair{kNames[1], c.memory}}) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        standin::ImportLimits limits;
        std::string why;
        EXPECT_EQ(standin::ImportLimitsFromEnvironment(limits, &why), c.message == nullptr) << why;
        std::string error;
        const bool imported = standin::ImportModel(path, standin::host().scene, nullptr, &error);
        EXPECT_EQ(imported, c.message == nullptr) << error;
        if (c.message) {
            EXPECT_EQ(why.rfind(c.message, 0), 0u) << why;
            EXPECT_EQ(error, path + ": cannot import the model: " + why);
        }
    }
    ::setenv(kNames[0], "30", 1);
    ::setenv(kNames[1], "2.5", 1);
    standin::ImportLimits limits;
    ASSERT_TRUE(standin::ImportLimitsFromEnvironment(limits, nullptr));
    EXPECT_EQ(limits.seconds, 30);
    EXPECT_EQ(limits.memoryGb, 2.5);
    EXPECT_EQ(standin::ImportMemoryBytes(limits), 2500000000u);
}

// assimp loops forever on a PLY file cut inside its header. Without a word from assimp for the
// stall time of so small a file, the import ends long before its time limit; a shorter time
// limit still comes first. The child is gone and the scene is unchanged either way.
TEST_F(ImportProcessTest, AnImportThatHangsEndsAtItsStallOrTimeLimit) {
    const std::string cut = Write("cut.ply", "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty flo");
    EXPECT_EQ(standin::ImportStallSeconds(0), 10);
    EXPECT_EQ(standin::ImportStallSeconds(50'000'000), 160);
    standin::Document* before = standin::host().scene.AddDocument(true);
    const struct {
        double seconds;
        std::string message;
    } cases[] = {
        {120, "the import made no progress for 10 s (assimp is taken to have stalled after 10 s and 3 s more per MB of "
              "the file)"},
        {1.5, "the import did not finish within 1.5 s (VANTREL_IMPORT_TIMEOUT sets the limit in seconds)"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        EXPECT_FALSE(
            standin::ImportModel(cut, standin::host().scene, nullptr, &error, {}, standin::ImportLimits{c.seconds}));
        EXPECT_EQ(error, cut + ": cannot import the model: " + c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "well before 120 s";
        EXPECT_EQ(standin::host().scene.Active(), before);
        EXPECT_EQ(before->first, nullptr);
    }
}

// 50 bytes of OFF that ask for 400 million faces: assimp would take over 6 GB for them. The stall
// rule would stop it too, so it waits longer here: with AddressSanitizer the memory fills slowly.
TEST_F(ImportProcessTest, AnImportBeyondItsMemoryLimitIsStoppedAndSaysSo) {
    const std::string bomb = Write("bomb.off", "OFF\n3 400000000 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    const std::string good = Write("tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    standin::Document* before = standin::host().scene.AddDocument(true);
    std::string error;
    EXPECT_FALSE(
        standin::ImportModel(bomb, standin::host().scene, nullptr, &error, {}, standin::ImportLimits{120, 1, 60}));
    EXPECT_EQ(error, bomb + ": cannot import the model: the import needed more than 1 GB "
                            "(VANTREL_IMPORT_MEMORY sets the limit in GB)");
    EXPECT_EQ(standin::host().scene.Active(), before);
    standin::SceneContents contents;
    EXPECT_TRUE(
        standin::ImportModel(good, standin::host().scene, &contents, &error, {}, standin::ImportLimits{120, 1, 60}))
        << error;
    EXPECT_EQ(contents.documents.size(), 1u);
}

// The processes whose parent is this one, from /proc.
std::vector<pid_t> ChildrenOfThisProcess() {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The command's name, in parentheses, may hold spaces: the parent is the second field after it.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (fields >> state >> parent && parent == ::getpid()) children.push_back(std::stoi(name));
    }
    return children;
}

// An importer that dies of a signal (an abort inside assimp, or the machine's memory killer) is
// reported with the signal, and the scene stays as it was. The child is killed at its first word:
// a scene of several MB cannot have gone through the pipe by then, so it is still there to kill.
// (SIGSEGV would stand for a crash too, but AddressSanitizer's handler turns it into an exit.)
TEST_F(ImportProcessTest, AnImporterThatDiesOfASignalIsReportedWithIt) {
    std::string grid;
    constexpr int kSide = 300;
    for (int y = 0; y <= kSide; ++y)
        for (int x = 0; x <= kSide; ++x) grid += "v " + std::to_string(x) + " " + std::to_string(y) + " 0\n";
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const int a = y * (kSide + 1) + x + 1;
            grid += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + kSide + 2) + " " +
                    std::to_string(a + kSide + 1) + "\n";
        }
    const std::string path = Write("grid.obj", grid);
    standin::Document* before = standin::host().scene.AddDocument(true);
    for (const int signal : {SIGABRT, SIGKILL}) {
        std::vector<pid_t> killed;
        const standin::ImportProgress killAtFirstWord = [&](float) {
            if (!killed.empty()) return;
            killed = ChildrenOfThisProcess();
            for (const pid_t child : killed) ::kill(child, signal);
        };
        std::string error;
        EXPECT_FALSE(standin::ImportModel(path, standin::host().scene, nullptr, &error, killAtFirstWord,
                                          standin::ImportLimits{}));
        EXPECT_EQ(killed.size(), 1u) << "one import child";
        EXPECT_EQ(error,
                  path + ": cannot import the model: the importer crashed (signal " + std::to_string(signal) + ")");
        EXPECT_EQ(standin::host().scene.Active(), before);
        EXPECT_EQ(before->first, nullptr);
        EXPECT_TRUE(ChildrenOfThisProcess().empty()) << "the child was waited for";
    }
}

TEST(ImportLimitsTest, TheDefaultMemoryLimitIsHalfTheMachine) {
    const uint64_t machine =
        static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(standin::ImportMemoryBytes({}), machine / 2);
    EXPECT_EQ(standin::ImportMemoryBytes({120, 0.25}), 250000000u);
}

}  // namespace
}  // namespace vantrel_test
