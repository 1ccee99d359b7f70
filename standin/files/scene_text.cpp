/*
 * Supplies the scene file code with readable places for messages, refusals thrown as FileError,
 * and checks and conversions for texts that plain JSON numbers and strings cannot carry. Fail
 * renders a Path at the moment it throws; within that, a key that is not a plain name goes through
 * KeyStep and Quoted to JsonString, which repairs bad bytes before escaping. The UTF-8 functions
 * share CharacterLength, which judges one character at a time. Nothing here keeps state between
 * calls.
 */
#include "scene_text.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace standin::scenetext {

std::string Path::Render() const {
    if (parent == nullptr) return "(top level)";
    std::vector<const Path*> chain;  // from the top down
    for (const Path* p = this; p->parent; p = p->parent) chain.push_back(p);
    std::reverse(chain.begin(), chain.end());
    // Left out: the steps from `from` up to `to`, both at a key, leaving 2 levels in front and
    // about 6 behind.
    size_t from = 4, to = chain.size() > 12 ? chain.size() - 12 : 0;
    while (to < chain.size() && !chain[to]->IsKey()) ++to;
    // A path is cut only when at least 9 steps would go. With 15 levels of one key and one index
    // each there are 30 steps: `to` is 18, steps 4 to 17 are dropped and the mark says 7 levels.
    const bool cut = to > from + 8 && chain[from]->IsKey();
    std::string text;
    for (size_t n = 0; n < chain.size(); ++n) {
        if (cut && n == from) {
            size_t levels = 0;
            for (size_t k = from; k < to; ++k) levels += chain[k]->IsKey();
            text += " … " + std::to_string(levels) + " levels … ";
            // The loop's own increment then lands on `to`, the first step kept after the mark.
            n = to - 1;
            continue;
        }
        const Path& step = *chain[n];
        if (!step.IsKey()) {
            text += '[';
            text += std::to_string(step.index);
            text += ']';
            continue;
        }
        const std::string name = KeyStep(step.key);
        // No dot goes at the start of the path, before a bracketed key, or after the cut mark,
        // which ends in a space.
        const bool dot = !name.starts_with("[") && !text.empty() && !text.ends_with(" ");
        text += (dot ? "." : "") + name;
    }
    return text;
}

void Fail(const std::string& where, const std::string& what) { throw FileError{where, what}; }
void Fail(const Path& where, const std::string& what) { throw FileError{where.Render(), what}; }

bool IsObjectList(std::string_view key) {
    return key == "objects" || key == "children" || key == "cache" || key == "deformCache";
}

std::string NestingMessage() {
    return "values nested more than " + std::to_string(kMaxNesting) +
           " levels deep (only lists of objects may nest deeper)";
}

std::string LineColumn(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

namespace {

size_t CharacterLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    // Only the second byte's range depends on the lead byte. E0 and F0 raise the lower bound to
    // shut out overlong forms, F4 lowers the upper one to stop at U+10FFFF: E0 80 80 fails because
    // 80 is below A0.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    // A character cut off by the end of the text counts as invalid, and this test also keeps the
    // reads below within the text.
    if (length == 0 || text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

std::string JsonString(std::string_view text) {
    const std::string valid = ReplaceBadUtf8(text);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The length is passed along so that a zero byte inside the text is escaped instead of ending
    // it.
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

size_t Utf8CharacterLength(std::string_view text) { return CharacterLength(text); }

bool IsUtf8(std::string_view text) {
    size_t i = 0;
    // ASCII, the most common by far, eight bytes at a time.
    for (uint64_t word = 0; i + 8 <= text.size(); i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        // A set top bit means a byte outside ASCII. The index stays at the start of this word, so
        // the loop below checks it again byte by byte.
        if (word & 0x8080808080808080u) break;
    }
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = CharacterLength(text.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string ReplaceBadUtf8(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const size_t n = CharacterLength(text.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moving on by one byte keeps a valid character that follows a bad byte: C3 41 becomes
            // U+FFFD and then A.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string Quoted(std::string_view text) {
    if (text.size() <= kQuoteLimit) return JsonString(text);
    size_t cut = kQuoteLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return JsonString(text.substr(0, cut)) + "…";
}

std::string KeyStep(std::string_view key) {
    bool plain = !key.empty();
    // The cast matters because isalnum is undefined for negative char values. An empty key is not
    // plain and appears quoted.
    for (char c : key) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (plain) return std::string(key);
    std::string step(1, '[');
    step += Quoted(key);
    step += ']';
    return step;
}

std::optional<uint64_t> HexBits(std::string_view text, size_t digits) {
    if (text.size() != 2 + digits || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    uint64_t bits = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        // Each digit moves the earlier ones up four bits: 0x1F gives 1, then 16 + 15 = 31. Sixteen
        // digits fill the result.
        bits = bits << 4 | static_cast<uint64_t>(d);
    }
    return bits;
}

std::optional<double> SpecialValue(std::string_view text) {
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf" || text == "+inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    return std::nullopt;
}

float NearestFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfUlpAtMax = 0x1p103;
    if (!(std::fabs(value) > kMax)) return static_cast<float>(value);  // NaN included
    const float sign = std::signbit(value) ? -1.0f : 1.0f;
    // Floats just below the maximum lie 2^104 apart, so 2^103 is half a step. The exact tie goes
    // to infinity because the largest float has an odd mantissa, hence >= and not >.
    return std::fabs(value) >= kMax + kHalfUlpAtMax ? sign * std::numeric_limits<float>::infinity()
                                                    : sign * std::numeric_limits<float>::max();
}

}  // namespace standin::scenetext
