// The two caller strings from any bytes, read by the library and by a plain model of their rules
// written here; the two must agree entry for entry. The input is both strings at once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch_state.h"
#include "materials/assignments.h"
#include "materials/material_table.h"

namespace {

[[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// ---- the model

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// White space, one optional sign, the digits up to the first other byte; saturating.
int32_t Number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{1} << 32) value = int64_t{1} << 32;  // already beyond either bound
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == separator) pieces.emplace_back();
        else pieces.back() += c;
    }
    return pieces;
}

std::vector<std::string> SelectionNames(std::string text) {
    for (char& c : text)
        if (c == ',') c = ';';
    std::vector<std::string> names;
    for (std::string piece : Split(text, ';')) {
        while (!piece.empty() && IsSpace(piece.back())) piece.pop_back();
        size_t start = 0;
        while (start < piece.size() && IsSpace(piece[start])) ++start;
        if (start < piece.size()) names.push_back(piece.substr(start));
    }
    return names;
}

struct TableModel {
    bool mapping = false;
    int32_t defaultNumber = 0;
    std::vector<std::pair<std::string, int32_t>> entries;
};

TableModel ModelTable(std::string_view text) {
    TableModel model;
    if (text.empty()) return model;
    model.mapping = true;
    const std::vector<std::string> records = Split(text, '\x1e');
    model.defaultNumber = Number(records[0]);
    for (size_t r = 1; r < records.size(); ++r) {
        const std::string& record = records[r];
        const size_t unit = record.find('\x1f');
        if (unit == std::string::npos) continue;  // an empty record has none either
        model.entries.emplace_back(record.substr(unit + 1), Number(std::string_view(record).substr(0, unit)));
    }
    return model;
}

std::vector<std::pair<int32_t, std::vector<std::string>>> ModelAssignments(std::string_view text) {
    std::vector<std::pair<int32_t, std::vector<std::string>>> list;
    if (text.empty()) return list;
    for (const std::string& record : Split(text, '\x1e')) {
        const size_t unit = record.find('\x1f');
        if (unit == std::string::npos) list.emplace_back(Number(record), std::vector<std::string>{});
        else
            list.emplace_back(Number(std::string_view(record).substr(0, unit)),
                              SelectionNames(record.substr(unit + 1)));
    }
    return list;
}

// ---- the check

void CheckTable(const std::string& text) {
    const TableModel model = ModelTable(text);
    vantrel::Batch batch;
    vantrel::ParseMaterialTable(batch, text.c_str());
    if (batch.MappingActive != model.mapping) Fault("material table: mapping differs");
    if (batch.DefaultMaterialNumber != model.defaultNumber) Fault("material table: default number differs");
    if (batch.MaterialTable.size() != model.entries.size()) Fault("material table: entry count differs");
    for (size_t i = 0; i < model.entries.size(); ++i) {
        if (batch.MaterialTable[i].name != model.entries[i].first) Fault("material table: a name differs");
        if (batch.MaterialTable[i].number != model.entries[i].second) Fault("material table: a number differs");
    }
}

void CheckAssignments(const std::string& text) {
    const auto model = ModelAssignments(text);
    const vantrel::AssignmentList list = vantrel::ParseAssignmentString(text.c_str());
    if (list.size() != model.size()) Fault("assignments: entry count differs");
    for (size_t i = 0; i < model.size(); ++i) {
        if (list[i].materialNumber != model[i].first) Fault("assignments: a number differs");
        if (list[i].selectionNames != model[i].second) Fault("assignments: the names differ");
    }
}

}  // namespace

// The library reads NUL-terminated texts, so each string ends at its first NUL: the bytes before
// the first NUL are the material table, the bytes after it the assignment string.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string table = input.substr(0, nul);
    const std::string assignments = nul == std::string::npos ? input : input.substr(nul + 1);
    CheckTable(table);
    CheckAssignments(assignments.substr(0, assignments.find('\0')));
    // A null text reads as an empty one.
    if (vantrel::ParseAssignmentString(nullptr).size() != 0) Fault("assignments: a null text gives entries");
    return 0;
}
