// The two strings a caller hands the library, built from command-line values: the material table
// of Vantrel_Begin and the assignment string of Vantrel_Visit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace extract {

struct MaterialEntry {
    std::string name;
    int32_t number;
};

// A decimal signed 32-bit number with one sign at most, white space around it allowed, nothing else.
std::optional<int32_t> ParseInt32(std::string_view text);

// A material number as ParseInt32 reads it, within the signed 16-bit range of the per-polygon
// numbers (the library keeps a number's low 16 bits, so 99999 would come out as -31073). False
// with a message.
bool ParseMaterialNumber(std::string_view text, int32_t& number, std::string& error);

// "" when the text can go into a caller string, else why not (it holds a separator byte).
std::string SeparatorProblem(std::string_view text);

// "NAME=NUMBER", split at the last '=' (a name may hold '=' itself); NUMBER as ParseMaterialNumber
// takes it. False with a message.
bool ParseMaterialEntry(std::string_view text, MaterialEntry& entry, std::string& error);
// A file of "name=number" lines; blank lines and lines starting with '#' are skipped, and so is a
// UTF-8 byte order mark at the start. A folder is refused.
bool ReadMaterialFile(const std::string& path, std::vector<MaterialEntry>& entries, std::string& error);

// The default number, then one record per entry: number, 0x1F, name; records separated by 0x1E.
std::string MaterialTableString(int32_t defaultNumber, const std::vector<MaterialEntry>& entries);

// The list is records separated by '|', each NUMBER or NUMBER:SELECTIONS (selection names as the
// library splits them, at ',' or ';'). Appends the records to the assignment string, 0x1E between
// records and 0x1F between number and selections. False with a message; an empty selection name
// is refused, since the library drops it and a record left without names covers every polygon.
bool AppendAssignments(std::string_view list, std::string& assignments, std::string& error);

}  // namespace extract
