#include "materials/assignments.h"

#include <algorithm>

#include "core/caller_strings.h"
#include "core/host_api.h"

namespace vantrel {
namespace {

// Gives the host text reference and the host block back whatever happens in between.
class HostTextGuard {
public:
    explicit HostTextGuard(void* text) : text_(text) {}
    ~HostTextGuard() {
        host::Free(block_);
        host::ReleaseText(text_);
    }
    HostTextGuard(const HostTextGuard&) = delete;
    HostTextGuard& operator=(const HostTextGuard&) = delete;
    char** block() { return &block_; }

private:
    void* text_;
    char* block_ = nullptr;
};

}  // namespace

std::vector<std::string_view> SplitAtByte(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t position = 0;
    for (;;) {
        const size_t found = text.find(separator, position);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(position));
            return pieces;
        }
        pieces.push_back(text.substr(position, found - position));
        position = found + 1;
    }
}

std::string_view TrimWhitespace(std::string_view text) {
    while (!text.empty() && IsWhiteSpaceByte(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpaceByte(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string> SplitSelectionNames(std::string_view text) {
    std::string unified(text);
    std::replace(unified.begin(), unified.end(), ',', ';');
    std::vector<std::string> names;
    for (std::string_view piece : SplitAtByte(unified, ';')) {
        piece = TrimWhitespace(piece);
        if (!piece.empty()) names.emplace_back(piece);
    }
    return names;
}

AssignmentList ParseAssignmentString(const char* text) {
    AssignmentList list;
    if (text == nullptr || text[0] == 0) return list;
    for (std::string_view record : SplitAtByte(text, kRecordSeparator)) {
        const size_t field = record.find(kFieldSeparator);
        Assignment entry{ParseSaturatedNumber(record.substr(0, field)), {}};
        if (field != std::string_view::npos) entry.selectionNames = SplitSelectionNames(record.substr(field + 1));
        list.push_back(std::move(entry));
    }
    return list;
}

std::string HostTextToUtf8(void* text) {
    if (text == nullptr) return {};
    HostTextGuard guard(text);
    int64_t length = 0;
    if (!host::GetCString(text, guard.block(), &length)) {
        *guard.block() = nullptr;  // a failed conversion leaves nothing to free
        return {};
    }
    if (*guard.block() == nullptr || length <= 0) return {};
    const char* bytes = *guard.block();
    while (length > 0 && bytes[length - 1] == 0) --length;
    return std::string(bytes, static_cast<size_t>(length));
}

std::string ReadMaterialName(void* material) {
    std::string name = HostTextToUtf8(host::GetName(material));
    if (name.empty()) name = "Material";
    return name;
}

}  // namespace vantrel
