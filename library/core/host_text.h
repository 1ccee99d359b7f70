// Host texts as UTF-8 bytes: the one way the library reads a name or parameter text of the host.
#pragma once

#include <string>

namespace vantrel {

// The host text's UTF-8 bytes without the NUL bytes that end them; empty for a null text or a failed
// conversion. The text reference is released and the host block freed on every way out.
std::string HostTextToUtf8(void* text);

}  // namespace vantrel
