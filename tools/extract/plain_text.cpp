/*
 * Copies text character by character and puts U+FFFD in place of what the target format cannot
 * hold; both public functions share one loop.
 */
#include "plain_text.h"

#include "scene_text.h"

namespace extract {
namespace {

std::string Replaced(std::string_view text, bool controls) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = standin::scenetext::Utf8CharacterLength(text.substr(i));
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Only the offending byte is skipped, so a cut-off three-byte sequence with two bytes left
        // gives two replacements.
        if (length == 0 || (controls && length == 1 && ((c < 0x20 && c != '\t') || c == 0x7F))) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace

std::string ValidUtf8(std::string_view text) { return Replaced(text, false); }

std::string OneLine(std::string_view text) { return Replaced(text, true); }

}  // namespace extract
