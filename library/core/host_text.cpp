#include "core/host_text.h"

#include <cstdint>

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

}  // namespace vantrel
