// A host with no checks of its own, written from the binary host contract alone: it hands out
// whatever counts, sizes, addresses and matrices a test gives it, and reads its data exactly where
// the plug-in asks (polygon j's texture coordinates at data + 96 j, its corner colours at
// data + 64 j) without looking at any size. Every block of data it holds is allocated at exactly
// its length, so under AddressSanitizer a read past the end of host data is caught.
//
// It keeps only the counts a test needs to see what the plug-in did: blocks and text references
// outstanding, the highest polygon index asked of a selection, the corner colour polygons asked,
// and the order of the questions asked of selections and of the corner colour polygons.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/host_interface.h"

namespace hostile {

// The records and type numbers of the host interface.
using vantrel::host::AllocSite;
using vantrel::host::Matrix;
using vantrel::host::Point;
using vantrel::host::Polygon;
using vantrel::host::PolygonUvw;
namespace type {
using namespace vantrel::host::type;
// This host's own types, which the plug-in never asks about.
constexpr int32_t NullObject = 5140;
constexpr int32_t Material = 5703;
}  // namespace type
inline constexpr Matrix kIdentity = Matrix::Identity();

// Bytes held at exactly their length (none: a null address).
class Bytes {
public:
    Bytes() = default;
    template <class T>
    explicit Bytes(const std::vector<T>& values) : size_(values.size() * sizeof(T)) {
        block_.reset(new unsigned char[size_]);
        if (size_ != 0) std::memcpy(block_.get(), values.data(), size_);
    }
    const void* data() const { return block_.get(); }

private:
    std::unique_ptr<unsigned char[]> block_;
    size_t size_ = 0;
};

struct Text {
    std::string bytes;
    bool conversionFails = false;
};

struct Selection {
    std::vector<int32_t> members;
};

struct Node {
    int32_t type = 0;
    Node* next = nullptr;
    Text* name = nullptr;  // null: no name
};

struct Tag : Node {
    int32_t entryCount = 0;
    int32_t entrySize = 0;
    Bytes data;
    bool perPoint = false;
    Node* material = nullptr;     // texture tag
    Text* restriction = nullptr;  // texture tag's parameter 1006; null: absent
    Selection* selection = nullptr;
};

struct Object : Node {
    Object* down = nullptr;
    Object* cache = nullptr;
    Object* deformCache = nullptr;
    Node* firstTag = nullptr;
    Matrix local = kIdentity;
    bool noLocalMatrix = false;  // GetMl answers null
    int32_t pointCount = 0;
    Bytes points;
    int32_t polygonCount = 0;
    Bytes polygons;
};

// The script library record, allocated at exactly `size` bytes (at least 8), its size field
// saying `declared`.
struct ScriptRecord {
    int32_t size = vantrel::host::script::kRecordBytes;
    int32_t declared = vantrel::host::script::kRecordBytes;
};

struct Counts {
    int64_t liveBlocks = 0;  // Realloc and GetCString blocks not yet given to Free
    int64_t textsGiven = 0;  // text references handed out
    int64_t textsReleased = 0;
    int64_t maxSelectedIndex = -1;  // the highest polygon index asked of a selection
    int64_t cornerColourCalls = 0;
    int64_t lockTakes = 0, lockGives = 0;
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The interface record for load action 1, and the path for its third argument.
    void* InterfaceRecord() { return record_.get(); }
    void* LibraryPath() { return &pathSource_; }
    // Tables 0..10; a missing table is a null pointer in the record.
    void SetTableMissing(int table, bool missing);

    // Scene building; every node lives as long as the host.
    Object& NewObject(int32_t objectType);
    Object& NewPolygonObject(const std::vector<Point>& points, const std::vector<Polygon>& polygons);
    Tag& AddTag(Object& object, int32_t tagType);
    Node& NewMaterial(Text* name);
    Text* NewText(std::string bytes, bool conversionFails = false);
    Selection* NewSelection(std::vector<int32_t> members);
    static void AddChild(Object& parent, Object& child);

    // Realloc refuses any block above this size, as a host out of memory does.
    int64_t reallocLimit = int64_t{1} << 30;
    ScriptRecord script;
    Counts counts;
    // Every selection question and every corner colour polygon asked, in the order of the calls.
    std::vector<std::pair<const Selection*, int32_t>> selectionQuestions;
    std::vector<int32_t> cornerColourPolygons;

private:
    std::unique_ptr<vantrel::host::InterfaceRecord> record_;
    int pathSource_ = 0;
    std::deque<Object> objects_;
    std::deque<Tag> tags_;
    std::deque<Node> materials_;
    std::deque<Text> texts_;
    std::deque<Selection> selections_;
};

// The one host the table functions serve; set while a Host lives.
Host& Current();

}  // namespace hostile
