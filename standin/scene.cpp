// The in-memory scene: documents, objects, tags and materials, linked the way the host links them.
#include <algorithm>
#include <cstring>

#include "standin.h"

namespace standin {

// A node from its pool; a new chunk of the pool joins the index of the scene's memory.
template <class T, class... Args>
T* Scene::Make(NodePool<T>& pool, Args&&... args) {
    spans_.reserve(spans_.size() + 1);  // so that the node's chunk is always indexed
    const auto [node, added] = pool.Make(std::forward<Args>(args)...);
    if (added) {
        const typename NodePool<T>::Chunk& c = pool.Chunks().back();
        const Span span{reinterpret_cast<uintptr_t>(c.items), reinterpret_cast<uintptr_t>(c.items + c.capacity),
                        node->kind, c.first};
        spans_.insert(std::upper_bound(spans_.begin(), spans_.end(), span,
                                       [](const Span& a, const Span& b) { return a.begin < b.begin; }),
                      span);
    }
    return node;
}

Document* Scene::AddDocument(bool makeActive) {
    documents_.push_back(std::make_unique<Document>());
    Document* document = documents_.back().get();
    if (makeActive) active_ = document;
    return document;
}

void Scene::SetActive(Document* document) { active_ = document; }

Object* Scene::NewObject(int32_t type, std::optional<std::string> name) {
    Object* object = Make(objects_, type);
    object->name = std::move(name);
    return object;
}

Object* Scene::NewPolygonObject(std::vector<Vec3> points, std::vector<Polygon> polygons,
                                std::optional<std::string> name) {
    Object* object = NewObject(type::PolygonObject, std::move(name));
    object->points = std::move(points);
    object->polygons = std::move(polygons);
    return object;
}

Material* Scene::NewMaterial(std::optional<std::string> name) {
    Material* material = Make(materials_);
    material->name = std::move(name);
    return material;
}

// Appends node at the end of the chain that starts at first. The end of every chain of two or
// more is remembered by its first node, so building a chain of n nodes costs n steps, not n²/2;
// the walk from the remembered end (or from the first node) also picks up nodes linked on by
// hand since. Chains of one node, the most common by far, need no entry.
void Scene::AppendToChain(Node*& first, Node* node) {
    if (first == nullptr) {
        first = node;
        return;
    }
    Node*& end = chainEnds_.try_emplace(first, first).first->second;
    while (end->next) end = end->next;
    end->next = node;
    end = node;
}

void Scene::AddTop(Document* document, Object* object) {
    Node* first = document->first;
    AppendToChain(first, object);
    document->first = static_cast<Object*>(first);
}

void Scene::AddChild(Object* parent, Object* child) {
    Node* first = parent->down;
    AppendToChain(first, child);
    parent->down = static_cast<Object*>(first);
}

void Scene::AddSibling(Object* after, Object* object) {
    Node* first = after;
    AppendToChain(first, object);
}

Tag* Scene::AddTag(Object* object, int32_t type) {
    Tag* tag = Make(tags_, type);
    Node* first = object->firstTag;
    AppendToChain(first, tag);
    object->firstTag = static_cast<Tag*>(first);
    return tag;
}

Tag* Scene::AddUvwTag(Object* object, std::vector<PolygonUvw> entries) {
    Tag* tag = AddTag(object, type::UvwTag);
    tag->entrySize = static_cast<int32_t>(sizeof(PolygonUvw));
    tag->entryCount = static_cast<int32_t>(entries.size());
    tag->uvw = std::move(entries);
    return tag;
}

namespace {
template <class T>
std::vector<uint8_t> AsBytes(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}
}  // namespace

Tag* Scene::AddNormalTag(Object* object, std::vector<int16_t> values, int32_t entryCount, int32_t entrySize) {
    Tag* tag = AddTag(object, type::NormalTag);
    tag->raw = AsBytes(values);
    tag->entryCount = entryCount;
    tag->entrySize = entrySize;
    return tag;
}

Tag* Scene::AddColourTag(Object* object, bool perPoint, std::vector<float> values) {
    Tag* tag = AddTag(object, type::VertexColourTag);
    tag->raw = AsBytes(values);
    tag->perPoint = perPoint;
    tag->entrySize = perPoint ? 16 : 64;
    tag->entryCount = static_cast<int32_t>(values.size() / (perPoint ? 4 : 16));
    return tag;
}

Tag* Scene::AddTextureTag(Object* object, Material* material, std::optional<std::string> restriction) {
    Tag* tag = AddTag(object, type::TextureTag);
    tag->material = material;
    tag->restriction = std::move(restriction);
    return tag;
}

Tag* Scene::AddSelectionTag(Object* object, std::optional<std::string> name,
                            std::optional<std::vector<int32_t>> selection) {
    Tag* tag = AddTag(object, type::PolygonSelectionTag);
    tag->name = std::move(name);
    tag->selection = std::move(selection);
    return tag;
}

void Scene::Clear() {
    objects_.Release();
    tags_.Release();
    materials_.Release();
    spans_.clear();
    chainEnds_.clear();
    documents_.clear();
    active_ = nullptr;
}

Scene::Checkpoint Scene::Mark() const {
    return {objects_.Size() + tags_.Size() + materials_.Size(),
            documents_.size(),
            active_,
            objects_.Size(),
            tags_.Size(),
            materials_.Size()};
}

void Scene::RollBack(const Checkpoint& mark) {
    if (!chainEnds_.empty()) {
        const auto forget = [&](const Node* n) { chainEnds_.erase(n); };
        objects_.ForEachFrom(mark.objects, forget);
        tags_.ForEachFrom(mark.tags, forget);
        materials_.ForEachFrom(mark.materials, forget);
    }
    objects_.Truncate(mark.objects);
    tags_.Truncate(mark.tags);
    materials_.Truncate(mark.materials);
    documents_.resize(std::min(mark.documents, documents_.size()));
    active_ = mark.active;
}

// The chunk the address falls in, then whether a live node starts there.
bool Scene::Owns(const void* node) const {
    const auto at = reinterpret_cast<uintptr_t>(node);
    auto span =
        std::upper_bound(spans_.begin(), spans_.end(), at, [](uintptr_t a, const Span& s) { return a < s.begin; });
    if (span == spans_.begin()) return false;
    --span;
    if (at >= span->end) return false;
    const size_t offset = at - span->begin;
    switch (span->kind) {
    case Node::Kind::Object: return objects_.LiveAt(span->first, offset);
    case Node::Kind::Tag: return tags_.LiveAt(span->first, offset);
    default: return materials_.LiveAt(span->first, offset);
    }
}

bool Scene::OwnsDocument(const void* document) const {
    for (const auto& d : documents_)
        if (d.get() == document) return true;
    return false;
}

}  // namespace standin
