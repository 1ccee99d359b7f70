/*
 * Parses material numbers, name=number entries and assignment lists, and joins them into
 * separator-delimited strings. Numbers read from text pass through ParseInt32 and then the 16-bit
 * check in ParseMaterialNumber, so material files and assignment lists accept the same range.
 * Names and selections are refused if they hold a separator byte, because the joined strings have
 * no escaping. MaterialTableString itself checks nothing and relies on entries that
 * ParseMaterialEntry has accepted. ReadMaterialFile and AppendAssignments add to their output as
 * they go, so after a failure the items before the bad one are still in it.
 */
#include "caller_strings.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>

#include "vantrel/vantrel.h"

namespace extract {
namespace {

constexpr char kRecord = VANTREL_RECORD_SEPARATOR;
constexpr char kField = VANTREL_FIELD_SEPARATOR;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The result is a view into the caller's text, not a copy, so it is valid only as long as that
// text.
std::string_view Trim(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Selection names are separated by ',' or ';' and trimmed, as the library splits them.
bool HasEmptySelectionName(std::string_view selections) {
    // A text with n separators has n + 1 names, so "" counts as one empty name, and "a," and
    // "a,;b" each hold one too.
    size_t start = 0;
    while (true) {
        const size_t end = selections.find_first_of(",;", start);
        if (Trim(selections.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))
                .empty())
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace

std::optional<int32_t> ParseInt32(std::string_view text) {
    text = Trim(text);
    // One sign at most: from_chars takes a '-' itself, so after a '+' a digit must follow.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-5" would lose its plus and be read as -5.
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 with the end
    // short of the text and is refused here; 2147483648 is refused through the error code.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The number is written only on success; after a failure the caller's value is unchanged.
bool ParseMaterialNumber(std::string_view text, int32_t& number, std::string& error) {
    const auto value = ParseInt32(text);
    if (!value) {
        error = "\"" + std::string(text) + "\" is no material number (a signed 32-bit integer)";
        return false;
    }
    if (*value < std::numeric_limits<int16_t>::min() || *value > std::numeric_limits<int16_t>::max()) {
        error = "the material number " + std::to_string(*value) +
                " is outside the signed 16-bit range of the per-polygon numbers (-32768 to 32767)";
        return false;
    }
    number = *value;
    return true;
}

std::string SeparatorProblem(std::string_view text) {
    for (char c : text) {
        if (c == kRecord) return "holds the byte 0x1E, which separates records";
        if (c == kField) return "holds the byte 0x1F, which separates fields";
    }
    return {};
}

bool ParseMaterialEntry(std::string_view text, MaterialEntry& entry, std::string& error) {
    const size_t equals = text.rfind('=');
    if (equals == std::string_view::npos) {
        error = "\"" + std::string(text) + "\" is not NAME=NUMBER";
        return false;
    }
    int32_t number = 0;
    if (!ParseMaterialNumber(text.substr(equals + 1), number, error)) return false;
    // The name is taken as it stands, spaces included: "Steel =5" gives the name "Steel " with its
    // trailing space, while space around the number is dropped. An empty name, as in "=5", is
    // accepted.
    entry.name = std::string(text.substr(0, equals));
    if (const std::string why = SeparatorProblem(entry.name); !why.empty()) {
        error = "the material name \"" + entry.name + "\" " + why;
        return false;
    }
    entry.number = number;
    return true;
}

bool ReadMaterialFile(const std::string& path, std::vector<MaterialEntry>& entries, std::string& error) {
    std::error_code ec;
    // Opening a folder as a stream can succeed on some platforms and then yield no lines, which
    // would look like an empty file. If the check itself fails, the open below reports the
    // problem.
    if (std::filesystem::is_directory(path, ec)) {
        error = path + ": is a folder, not a material file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the material file";
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The stream is binary, so a CRLF line still carries its carriage return, which would
        // otherwise end up in the text to be parsed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Editors on Windows start UTF-8 files with a byte order mark; it is no part of a name.
        if (number == 1 && line.starts_with(kUtf8ByteOrderMark)) line.erase(0, kUtf8ByteOrderMark.size());
        // Only a '#' in the first column starts a comment; " #a=1" is an entry named " #a". The
        // blank test comes first, so front() is never called on an empty line.
        if (Trim(line).empty() || line.front() == '#') continue;
        // The table is handed on as a C string, where a 0 byte would cut off the rest of this name
        // and all later entries.
        if (line.find('\0') != std::string::npos) {
            error = path + ":" + std::to_string(number) + ": the line holds a 0 byte";
            return false;
        }
        MaterialEntry entry;
        if (!ParseMaterialEntry(line, entry, error)) {
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
        entries.push_back(std::move(entry));
    }
    // getline ends the loop both at the end of the file and on a read error; only the latter sets
    // bad().
    if (in.bad()) {
        error = path + ": cannot read the material file";
        return false;
    }
    return true;
}

// A default of 0 and the entry Steel=5 give "0", 0x1E, "5", 0x1F, "Steel". Without entries the
// string is the default number alone.
std::string MaterialTableString(int32_t defaultNumber, const std::vector<MaterialEntry>& entries) {
    std::string table = std::to_string(defaultNumber);
    for (const MaterialEntry& e : entries)
        table.append(1, kRecord).append(std::to_string(e.number)).append(1, kField).append(e.name);
    return table;
}

// The list "3:a,b|5" appended to an empty string gives "3", 0x1F, "a,b", 0x1E, "5". An empty list
// adds nothing, but an empty record, such as the one after a trailing '|', is refused for lack of
// a number.
bool AppendAssignments(std::string_view list, std::string& assignments, std::string& error) {
    if (list.empty()) return true;
    size_t start = 0;
    while (true) {
        const size_t bar = list.find('|', start);
        const std::string_view record =
            list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        const size_t colon = record.find(':');
        const std::string_view numberText = record.substr(0, colon);
        int32_t number = 0;
        // Parsed once here just for a message that quotes the whole record; the range check
        // follows in ParseMaterialNumber.
        if (!ParseInt32(numberText)) {
            error = "the assignment \"" + std::string(record) + "\" does not start with a material number";
            return false;
        }
        if (!ParseMaterialNumber(numberText, number, error)) return false;
        // Testing the string rather than the loop position lets repeated calls build up one string
        // with separators between their records.
        if (!assignments.empty()) assignments.append(1, kRecord);
        assignments.append(std::to_string(number));
        if (colon != std::string_view::npos) {
            const std::string_view selections = record.substr(colon + 1);
            if (const std::string why = SeparatorProblem(selections); !why.empty()) {
                error = "the selection names \"" + std::string(selections) + "\" " + why;
                return false;
            }
            if (HasEmptySelectionName(selections)) {
                error = "the assignment \"" + std::string(record) +
                        "\" has an empty selection name, which the library would drop (and with no name left "
                        "it would cover every polygon); give NUMBER alone for every polygon";
                return false;
            }
            assignments.append(1, kField).append(selections);
        }
        if (bar == std::string_view::npos) return true;
        start = bar + 1;
    }
}

}  // namespace extract
