#include "model_build.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "fresh_pages.h"
#include "scene_paths.h"

namespace standin {
namespace {

// ---- polygons

void AddFace(std::vector<Corners>& polygons, const unsigned* i, unsigned n) {
    if (n == 3) polygons.push_back({i[0], i[1], i[2], i[2]});
    if (n == 4) polygons.push_back({i[0], i[1], i[2], i[3]});
}

void Fan(std::vector<Corners>& polygons, const unsigned* i, unsigned n) {
    for (unsigned k = 1; k + 1 < n; ++k) polygons.push_back({i[0], i[k], i[k + 1], i[k + 1]});
}

// A mesh's faces as the file gave them, kept for the meshes the triangulation will change.
struct FileFaces {
    std::vector<unsigned> sizes;
    std::vector<unsigned> indices;
};

FileFaces CopyFaces(const aiMesh& mesh) {
    FileFaces faces;
    faces.sizes.reserve(mesh.mNumFaces);
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        faces.sizes.push_back(face.mNumIndices);
        faces.indices.insert(faces.indices.end(), face.mIndices, face.mIndices + face.mNumIndices);
    }
    return faces;
}

// Leaves only the large faces in the mesh for the triangulation, each followed by a face of one
// corner: the triangulation keeps the order of the faces and passes such a face on as it is, so
// the triangles between two of them are one face's, however many it made of it.
void KeepLargeFacesSeparated(aiMesh& mesh) {
    std::vector<aiFace*> large;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f)
        if (mesh.mFaces[f].mNumIndices >= 5) large.push_back(&mesh.mFaces[f]);
    aiFace* faces = new aiFace[2 * large.size()];
    for (size_t i = 0; i < large.size(); ++i) {
        aiFace& face = faces[2 * i];
        std::swap(face.mNumIndices, large[i]->mNumIndices);
        std::swap(face.mIndices, large[i]->mIndices);
        faces[2 * i + 1].mNumIndices = 1;
        faces[2 * i + 1].mIndices = new unsigned[1]{face.mIndices[0]};
    }
    delete[] mesh.mFaces;
    mesh.mFaces = faces;
    mesh.mNumFaces = static_cast<unsigned>(2 * large.size());
}

// The polygons of a mesh: its large faces as the triangles of the triangulated mesh, the other
// faces as the file has them. False when the triangulated mesh does not line up (a triangle that
// is not made of its face's corners, a face more or less).
bool TakeTriangulation(const FileFaces& faces, const aiMesh& triangulated, std::vector<Corners>& polygons) {
    unsigned next = 0;
    size_t at = 0;
    std::vector<unsigned> own;
    for (unsigned n : faces.sizes) {
        const unsigned* i = faces.indices.data() + at;
        at += n;
        if (n < 5) {
            AddFace(polygons, i, n);
            continue;
        }
        own.assign(i, i + n);
        std::sort(own.begin(), own.end());
        for (; next < triangulated.mNumFaces && triangulated.mFaces[next].mNumIndices == 3; ++next) {
            const unsigned* t = triangulated.mFaces[next].mIndices;
            for (unsigned k = 0; k < 3; ++k)
                if (!std::binary_search(own.begin(), own.end(), t[k])) return false;
            polygons.push_back({t[0], t[1], t[2], t[2]});
        }
        if (next == triangulated.mNumFaces || triangulated.mFaces[next].mNumIndices != 1) return false;
        ++next;
    }
    return next == triangulated.mNumFaces;
}

// ---- welding

// How many vertices ahead of the one looked up the weld fetches a table slot.
constexpr unsigned kWeldLookAhead = 16;

// The points of a mesh found so far, looked up by their key (a position's bits, and its colour's
// where colours count) in an open-addressed table: each slot holds a key's hash and its point's
// number + 1 (0: free), and the keys lie in one dense array in point order. A lookup thus costs
// no allocation and compares against keys that the points fill in order.
class WeldTable {
public:
    WeldTable(size_t words, size_t vertices) : words_(words) {
        size_t slots = 1024;
        while (slots < vertices / 2) slots *= 2;
        ResizeOnHugePages(slots_, slots);
        ReserveOnHugePages(keys_, words * std::min<size_t>(vertices, 1 << 20));  // a first guess; it grows
    }

    // The point that has `key` (words_ bits), or `next` when none has, which it then becomes.
    // Points are numbered in the order they are found, so `next` is the number of points so far.
    uint32_t PointOf(const uint32_t* key, uint32_t next) {
        const uint32_t hash = Hash(key);
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot slot = slots_[at];
            if (slot.point == 0) break;
            if (slot.hash == hash && std::equal(key, key + words_, keys_.data() + (slot.point - 1) * words_))
                return slot.point - 1;
        }
        Keep(key);
        Insert({hash, next + 1});
        if (2 * ++used_ > slots_.size()) Grow();
        return next;
    }
    // A point that no other vertex joins (a position with a NaN): it takes its place among the
    // keys, which stay in point order, but no slot finds it.
    void AddAlone(const uint32_t* key) { Keep(key); }
    // Where a lookup of key begins, to be fetched ahead.
    const void* FirstSlot(const uint32_t* key) const { return &slots_[Hash(key) & (slots_.size() - 1)]; }

private:
    struct Slot {
        uint32_t hash = 0;
        uint32_t point = 0;  // + 1
    };

    uint32_t Hash(const uint32_t* key) const {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < words_; ++i) h = (h ^ key[i]) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
        h *= 0xc4ceb9fe1a85ec53ull;
        return static_cast<uint32_t>(h >> 32);
    }
    void Keep(const uint32_t* key) {
        if (keys_.size() + words_ > keys_.capacity()) ReserveOnHugePages(keys_, 2 * keys_.capacity() + words_);
        keys_.insert(keys_.end(), key, key + words_);
    }
    void Insert(Slot slot) {
        const size_t mask = slots_.size() - 1;
        size_t at = slot.hash & mask;
        while (slots_[at].point != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
    void Grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        ResizeOnHugePages(slots_, 2 * old.size());
        for (const Slot& slot : old)
            if (slot.point != 0) Insert(slot);
    }

    size_t words_;
    size_t used_ = 0;
    std::vector<Slot> slots_;
    std::vector<uint32_t> keys_;
};

bool SameBits(const aiColor4D& a, const aiColor4D& b) {
    return std::bit_cast<uint32_t>(a.r) == std::bit_cast<uint32_t>(b.r) &&
           std::bit_cast<uint32_t>(a.g) == std::bit_cast<uint32_t>(b.g) &&
           std::bit_cast<uint32_t>(a.b) == std::bit_cast<uint32_t>(b.b) &&
           std::bit_cast<uint32_t>(a.a) == std::bit_cast<uint32_t>(b.a);
}

// ---- tags

// The large arrays of a polygon object are made a piece at a time, each piece by a function of
// its first element and its length: into the array itself, or, for a scene that is made only to
// be sent, as the scene stream is written (MadeArrays).
template <class E>
using MakePiece = std::function<void(size_t first, size_t count, E* out)>;

template <class E>
std::function<bool(const ByteSink&)> PieceByPiece(size_t count, MakePiece<E> make) {
    return [count, make = std::move(make)](const ByteSink& sink) {
        E piece[kMadePieceBytes / sizeof(E)];
        for (size_t first = 0; first < count;) {
            const size_t n = std::min(count - first, std::size(piece));
            make(first, n, piece);
            if (!sink(piece, n * sizeof(E))) return false;
            first += n;
        }
        return true;
    };
}

// Fills `field` with `count` elements E (each a whole number of the field's elements).
template <class Field, class E>
void Fill(std::vector<Field>& field, size_t count, MakePiece<E> make, MadeArrays* made) {
    static_assert(sizeof(E) % sizeof(Field) == 0 && std::is_trivially_copyable_v<E>);
    const size_t fieldCount = count * (sizeof(E) / sizeof(Field));
    if (made) {
        made->byField[&field] = MadeArray{fieldCount, sizeof(Field), PieceByPiece<E>(count, std::move(make))};
        return;
    }
    ResizeOnHugePages(field, fieldCount);
    if constexpr (std::is_same_v<Field, E>) {
        make(0, count, field.data());
    } else {
        auto* at = reinterpret_cast<unsigned char*>(field.data());
        PieceByPiece<E>(count, std::move(make))([&at](const void* piece, size_t bytes) {
            std::memcpy(at, piece, bytes);
            at += bytes;
            return true;
        });
    }
}

// A polygon's texture coordinates, as the file has them at its corners' vertices.
MakePiece<PolygonUvw> UvwPieces(const aiMesh& mesh, const std::vector<Corners>& polygons) {
    return [uvws = mesh.mTextureCoords[0], &polygons](size_t first, size_t count, PolygonUvw* out) {
        for (size_t p = 0; p < count; ++p)
            for (int k = 0; k < 4; ++k) {
                const aiVector3D& uvw = uvws[polygons[first + p][k]];
                out[p].v[3 * k] = uvw.x;
                out[p].v[3 * k + 1] = uvw.y;
                out[p].v[3 * k + 2] = uvw.z;
            }
    };
}

// A polygon's normals in fixed point, 12 values (24 bytes of the tag).
struct NormalEntry {
    int16_t v[12];
};

MakePiece<NormalEntry> NormalPieces(const aiMesh& mesh, const std::vector<Corners>& polygons) {
    return [normals = mesh.mNormals, &polygons](size_t first, size_t count, NormalEntry* out) {
        for (size_t p = 0; p < count; ++p)
            for (int k = 0; k < 4; ++k) {
                const aiVector3D& n = normals[polygons[first + p][k]];
                out[p].v[3 * k] = NormalToFixed(n.x);
                out[p].v[3 * k + 1] = NormalToFixed(n.y);
                out[p].v[3 * k + 2] = NormalToFixed(n.z);
            }
    };
}

void AddUvwTag(Scene& scene, Object* object, const aiMesh& mesh, const std::vector<Corners>& polygons,
               MadeArrays* made) {
    Tag* tag = scene.AddUvwTag(object, {});
    tag->entryCount = static_cast<int32_t>(polygons.size());
    Fill(tag->uvw, polygons.size(), UvwPieces(mesh, polygons), made);
}

void AddNormalTag(Scene& scene, Object* object, const aiMesh& mesh, const std::vector<Corners>& polygons,
                  MadeArrays* made) {
    Tag* tag = scene.AddNormalTag(object, {}, static_cast<int32_t>(polygons.size()), sizeof(NormalEntry));
    Fill(tag->raw, polygons.size(), NormalPieces(mesh, polygons), made);
}

void AppendColour(std::vector<float>& values, const aiColor4D& c) { values.insert(values.end(), {c.r, c.g, c.b, c.a}); }

// Per point when the vertices of every point have the same colour, else per corner (each corner
// the colour of its own vertex; vertices that no polygon uses then have none).
void AddColourTag(Scene& scene, Object* object, const aiMesh& mesh, const Welding& welding,
                  const std::vector<Corners>& polygons) {
    const aiColor4D* colours = mesh.mColors[0];
    bool agree = true;
    for (unsigned v = 0; v < mesh.mNumVertices && agree; ++v)
        agree = SameBits(colours[v], colours[welding.firstVertex[welding.pointOf[v]]]);
    std::vector<float> values;
    if (agree) {
        values.reserve(4 * welding.firstVertex.size());
        for (uint32_t v : welding.firstVertex) AppendColour(values, colours[v]);
    } else {
        values.reserve(16 * polygons.size());
        for (const Corners& corners : polygons)
            for (uint32_t v : corners) AppendColour(values, colours[v]);
    }
    scene.AddColourTag(object, agree, std::move(values));
}

// ---- objects

std::optional<std::string> NameOf(const aiString& name) {
    if (name.length == 0) return std::nullopt;
    return std::string(name.C_Str(), name.length);
}

Matrix LocalMatrix(const aiMatrix4x4& m) {
    return Matrix{{m.a4, m.b4, m.c4, m.a1, m.b1, m.c1, m.a2, m.b2, m.c2, m.a3, m.b3, m.c3}};
}

std::string Count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the import leaves out of a mesh, one note each.
std::vector<std::string> LeftOut(const MeshPolygons& faces) {
    std::vector<std::string> notes;
    if (faces.lines > 0)
        notes.push_back(
            Count(faces.lines, "line", "lines") +
            " left out, as a polygon object holds no lines; their vertices stay as points without polygons");
    if (faces.points > 0)
        notes.push_back(Count(faces.points, "bare vertex", "bare vertices") +
                        " (point faces) kept as points without polygons");
    if (faces.unused > 0)
        notes.push_back(Count(faces.unused, "vertex", "vertices") +
                        " that no face uses kept as points without polygons");
    if (faces.fanned)
        notes.push_back("assimp's triangulation did not match the faces, so faces of five or more corners are fanned "
                        "from their first corner");
    return notes;
}

class Builder {
public:
    Builder(Scene& scene, const aiScene& file, const std::vector<MeshPolygons>& polygons,
            const ImportSettings& settings, MadeArrays* made)
        : scene_(scene), file_(file), polygons_(polygons), settings_(settings), made_(made) {}

    void Build(SceneContents& contents) {
        materials_ = BuildMaterials();
        contents.materials = materials_;
        Document* document = scene_.AddDocument(true);
        contents.documents.push_back(document);
        contents.active = document;
        // Breadth first: every child is appended after its parent's mesh objects and earlier siblings.
        std::deque<std::pair<const aiNode*, Object*>> queue{{file_.mRootNode, nullptr}};
        while (!queue.empty()) {
            auto [node, parent] = queue.front();
            queue.pop_front();
            Object* object = NodeObject(*node);
            if (parent) scene_.AddChild(parent, object);
            else scene_.AddTop(document, object);
            for (unsigned c = 0; c < node->mNumChildren; ++c) queue.emplace_back(node->mChildren[c], object);
        }
        NameNotes(*document, contents.notes);
    }

private:
    std::vector<Material*> BuildMaterials() {
        std::vector<Material*> materials;
        for (unsigned m = 0; m < file_.mNumMaterials; ++m) {
            aiString name;
            file_.mMaterials[m]->Get(AI_MATKEY_NAME, name);
            materials.push_back(scene_.NewMaterial(NameOf(name)));
            materials.back()->colour = BaseColour(*file_.mMaterials[m]);
        }
        return materials;
    }

    // The material's base colour (glTF's, PBR), else its diffuse colour, when the file gives one.
    static std::optional<std::array<float, 4>> BaseColour(const aiMaterial& material) {
        aiColor4D c;
        if (material.Get(AI_MATKEY_BASE_COLOR, c) != AI_SUCCESS &&
            material.Get(AI_MATKEY_COLOR_DIFFUSE, c) != AI_SUCCESS)
            return std::nullopt;
        return std::array<float, 4>{c.r, c.g, c.b, c.a};
    }

    Object* NodeObject(const aiNode& node) {
        Object* object = nullptr;
        if (node.mNumMeshes == 1) {
            object = MeshObject(node.mMeshes[0], NameOf(node.mName));
        } else {
            object = scene_.NewObject(type::NullObject, NameOf(node.mName));
            for (unsigned i = 0; i < node.mNumMeshes; ++i)
                scene_.AddChild(object, MeshObject(node.mMeshes[i], NameOf(file_.mMeshes[node.mMeshes[i]]->mName)));
        }
        object->local = LocalMatrix(node.mTransformation);
        return object;
    }

    Object* MeshObject(unsigned index, std::optional<std::string> name) {
        const aiMesh& mesh = *file_.mMeshes[index];
        const MeshPolygons& faces = polygons_[index];
        const bool colours = mesh.HasVertexColors(0);
        const auto welding =
            std::make_shared<const Welding>(WeldVertices(mesh, settings_.weld, colours && faces.polygons.empty()));
        Object* object = scene_.NewPolygonObject({}, {}, std::move(name));
        const MakePiece<Vec3> points = [welding, vertices = mesh.mVertices](size_t first, size_t count, Vec3* out) {
            for (size_t p = 0; p < count; ++p) {
                const aiVector3D& v = vertices[welding->firstVertex[first + p]];
                out[p] = {v.x, v.y, v.z};
            }
        };
        Fill(*object->points, welding->firstVertex.size(), points, made_);
        const MakePiece<Polygon> polygons = [welding, &faces](size_t first, size_t count, Polygon* out) {
            const auto point = [&](uint32_t vertex) { return static_cast<int32_t>(welding->pointOf[vertex]); };
            for (size_t p = 0; p < count; ++p) {
                const Corners& c = faces.polygons[first + p];
                out[p] = {point(c[0]), point(c[1]), point(c[2]), point(c[3])};
            }
        };
        Fill(*object->polygons, faces.polygons.size(), polygons, made_);
        if (mesh.HasTextureCoords(0)) AddUvwTag(scene_, object, mesh, faces.polygons, made_);
        if (mesh.HasNormals()) AddNormalTag(scene_, object, mesh, faces.polygons, made_);
        if (colours) AddColourTag(scene_, object, mesh, *welding, faces.polygons);
        if (mesh.mMaterialIndex < materials_.size())
            scene_.AddTextureTag(object, materials_[mesh.mMaterialIndex], std::nullopt);
        for (std::string& what : LeftOut(faces)) notes_.emplace_back(object, std::move(what));
        return object;
    }

    // The notes with their objects' paths, found by one walk over the document.
    void NameNotes(const Document& document, std::vector<ImportNote>& out) const {
        if (notes_.empty()) return;
        std::unordered_map<const Object*, std::string> paths;
        for (const auto& note : notes_) paths.emplace(note.first, std::string());
        std::vector<std::pair<const Object*, std::string>> levels{{document.first, std::string()}};
        while (!levels.empty()) {
            auto [first, prefix] = std::move(levels.back());
            levels.pop_back();
            SegmentNamer namer;
            for (const Object* o = first; o; o = static_cast<const Object*>(o->next)) {
                std::string path = (prefix.empty() ? "" : prefix + "/") + namer.Next(*o);
                if (auto wanted = paths.find(o); wanted != paths.end()) wanted->second = path;
                if (o->down) levels.emplace_back(o->down, std::move(path));
            }
        }
        for (const auto& [object, what] : notes_) out.push_back({paths.at(object), what});
    }

    Scene& scene_;
    const aiScene& file_;
    const std::vector<MeshPolygons>& polygons_;
    const ImportSettings& settings_;
    MadeArrays* made_;
    std::vector<Material*> materials_;
    std::vector<std::pair<const Object*, std::string>> notes_;
};

}  // namespace

bool TakePolygons(Assimp::Importer& importer, const aiScene*& file, std::vector<MeshPolygons>& meshes,
                  std::string& why) {
    meshes.assign(file->mNumMeshes, {});
    std::vector<std::optional<FileFaces>> large(file->mNumMeshes);
    for (unsigned m = 0; m < file->mNumMeshes; ++m) {
        const aiMesh& mesh = *file->mMeshes[m];
        MeshPolygons& out = meshes[m];
        bool hasLarge = false;
        std::vector<bool> used(mesh.mNumVertices, false);
        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            const aiFace& face = mesh.mFaces[f];
            out.points += face.mNumIndices == 1;
            out.lines += face.mNumIndices == 2;
            hasLarge = hasLarge || face.mNumIndices >= 5;
            for (unsigned k = 0; k < face.mNumIndices; ++k) used[face.mIndices[k]] = true;
        }
        out.unused = static_cast<uint64_t>(std::count(used.begin(), used.end(), false));
        if (hasLarge) {
            large[m] = CopyFaces(mesh);
            continue;
        }
        ReserveOnHugePages(out.polygons, mesh.mNumFaces);
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            AddFace(out.polygons, mesh.mFaces[f].mIndices, mesh.mFaces[f].mNumIndices);
    }
    if (std::none_of(large.begin(), large.end(), [](const auto& faces) { return faces.has_value(); })) return true;
    // The triangulation works on the meshes marked as holding faces beyond triangles: only the
    // large faces of the meshes that have them are left to it, the other meshes unmarked.
    aiScene& scene = const_cast<aiScene&>(*file);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh& mesh = *scene.mMeshes[m];
        if (large[m]) {
            KeepLargeFacesSeparated(mesh);
            mesh.mPrimitiveTypes = aiPrimitiveType_POINT | aiPrimitiveType_POLYGON;
        } else {
            // No type at all would make it look at every face; the faces are taken already.
            mesh.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
        }
    }
    file = importer.ApplyPostProcessing(aiProcess_Triangulate);
    if (file == nullptr) {
        why = std::string("assimp's triangulation failed: ") + importer.GetErrorString();
        return false;
    }
    for (unsigned m = 0; m < file->mNumMeshes; ++m) {
        if (!large[m]) continue;
        MeshPolygons& out = meshes[m];
        if (TakeTriangulation(*large[m], *file->mMeshes[m], out.polygons)) continue;
        out.polygons.clear();
        out.fanned = true;
        size_t at = 0;
        for (unsigned n : large[m]->sizes) {
            if (n >= 5) Fan(out.polygons, large[m]->indices.data() + at, n);
            else AddFace(out.polygons, large[m]->indices.data() + at, n);
            at += n;
        }
    }
    return true;
}

Welding WeldVertices(const aiMesh& mesh, bool weld, bool withColours) {
    Welding w;
    const unsigned count = mesh.mNumVertices;
    ResizeOnHugePages(w.pointOf, count);
    if (!weld) {
        std::iota(w.pointOf.begin(), w.pointOf.end(), 0u);
        w.firstVertex = w.pointOf;
        return w;
    }
    const size_t words = withColours ? 7 : 3;
    const auto keyOf = [&](unsigned v, uint32_t(&key)[7]) {
        const aiVector3D& p = mesh.mVertices[v];
        key[0] = std::bit_cast<uint32_t>(p.x);
        key[1] = std::bit_cast<uint32_t>(p.y);
        key[2] = std::bit_cast<uint32_t>(p.z);
        if (!withColours) return;
        const aiColor4D& c = mesh.mColors[0][v];
        key[3] = std::bit_cast<uint32_t>(c.r);
        key[4] = std::bit_cast<uint32_t>(c.g);
        key[5] = std::bit_cast<uint32_t>(c.b);
        key[6] = std::bit_cast<uint32_t>(c.a);
    };
    WeldTable table(words, count);
    uint32_t key[7] = {};
    for (unsigned v = 0; v < count; ++v) {
        // The slot of a vertex a little ahead is fetched while this one is looked up: the
        // lookups are scattered over a table larger than the caches.
        if (v + kWeldLookAhead < count) {
            keyOf(v + kWeldLookAhead, key);
            __builtin_prefetch(table.FirstSlot(key));
        }
        keyOf(v, key);
        const uint32_t next = static_cast<uint32_t>(w.firstVertex.size());
        const aiVector3D& p = mesh.mVertices[v];
        const bool alone = std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);  // NaN equals nothing
        if (alone) table.AddAlone(key);
        w.pointOf[v] = alone ? next : table.PointOf(key, next);
        if (w.pointOf[v] == next) w.firstVertex.push_back(v);
    }
    return w;
}

void BuildModel(Scene& scene, const aiScene& file, const std::vector<MeshPolygons>& polygons,
                const ImportSettings& settings, SceneContents& contents, MadeArrays* made) {
    Builder(scene, file, polygons, settings, made).Build(contents);
}

}  // namespace standin
