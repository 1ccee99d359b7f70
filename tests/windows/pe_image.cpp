/*
 * Turns the raw bytes of a PE file into flat lists of export and import names, then judges those
 * lists against an expected set. Control runs in a fixed order: the headers fill the data
 * directories and the section table, and only then can the export and import readers turn RVAs
 * into file offsets. File bytes are reached through the bounds-checked Reader, whose empty
 * optionals the parser turns into a reason and a false result that ends the run. The judging half
 * works on the finished Image alone and needs no file bytes.
 */
#include "pe_image.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <set>

namespace pe {
namespace {

// Caps the scan for a name's ending zero, so garbage can't make one string swallow a whole
// section. The longest name accepted is 4095 characters plus its zero.
constexpr size_t MaxNameLength = 4096;
constexpr uint32_t ExportDirectory = 0;
constexpr uint32_t ImportDirectory = 1;
constexpr uint32_t DelayImportDirectory = 13;
constexpr uint16_t DllCharacteristic = 0x2000;

// Ties a range of RVAs to a range of file bytes. The two sizes can differ, which Locate has to
// reconcile.
struct Section {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawOffset;
    uint32_t rawSize;
};

// An entry left at rva 0 stands for a table the image doesn't have; the export and import readers
// take that as success with nothing to list.
struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// Little-endian reads that fail instead of running past the end of the file.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    template <class T>
    std::optional<T> At(uint64_t offset) const {
        // The first test keeps the subtraction from wrapping, and comparing the remainder avoids
        // an offset + sizeof(T) that could overflow.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return std::nullopt;
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | T(bytes_[offset + i]) << (8 * i));
        return value;
    }

    // Reads up to a zero byte and leaves it out of the result. The nearest of the caller's limit,
    // the end of the file and the length cap stops the scan; reaching it without a zero gives
    // nullopt, not a cut-off name. An immediate zero gives an empty string.
    std::optional<std::string> CString(uint64_t offset, uint64_t limit) const {
        limit = std::min<uint64_t>({limit, bytes_.size(), offset + MaxNameLength});
        std::string text;
        for (uint64_t i = offset; i < limit; ++i) {
            if (bytes_[i] == 0) return text;
            text.push_back(static_cast<char>(bytes_[i]));
        }
        return std::nullopt;
    }

private:
    std::span<const uint8_t> bytes_;
};

class Parser {
public:
    Parser(std::span<const uint8_t> bytes, std::string* error) : reader_(bytes), error_(error) {}

    std::optional<Image> Run() {
        Image image;
        if (!ReadHeaders(image)) return std::nullopt;
        if (!ReadExports(image.exports)) return std::nullopt;
        // Both calls append to one list, so delay-loaded DLLs follow the ordinary ones. The
        // numbers are the descriptor's size and the offset of its name RVA.
        if (!ReadImports(image.imports, ImportDirectory, 20, 12)) return std::nullopt;
        if (!ReadImports(image.imports, DelayImportDirectory, 32, 4)) return std::nullopt;
        return image;
    }

private:
    // Returns false so that a check can record its reason and leave in one statement.
    bool Fail(const std::string& why) {
        if (error_) *error_ = why;
        return false;
    }

    bool ReadHeaders(Image& image) {
        // An empty optional equals no value, so a file too short for the signature fails here just
        // as one with the wrong bytes does.
        if (reader_.At<uint16_t>(0) != uint16_t{0x5A4D}) return Fail("no MZ signature");
        const auto peOffset = reader_.At<uint32_t>(0x3C);
        if (!peOffset || reader_.At<uint32_t>(*peOffset) != uint32_t{0x00004550}) return Fail("no PE signature");
        // Skips the 4 signature bytes. Widening before the addition keeps an offset near 4 GiB
        // from wrapping round to the start of the file.
        const uint64_t coff = uint64_t{*peOffset} + 4;
        const auto machine = reader_.At<uint16_t>(coff);
        const auto sectionCount = reader_.At<uint16_t>(coff + 2);
        const auto optionalSize = reader_.At<uint16_t>(coff + 16);
        const auto characteristics = reader_.At<uint16_t>(coff + 18);
        if (!machine || !sectionCount || !optionalSize || !characteristics) return Fail("truncated COFF header");
        image.machine = *machine;
        image.isDll = (*characteristics & DllCharacteristic) != 0;
        const uint64_t optional = coff + 20;
        if (!ReadDirectories(optional, *optionalSize, image)) return false;
        // The section table starts where the declared size ends the optional header, not where the
        // last directory was read.
        return ReadSections(optional + *optionalSize, *sectionCount);
    }

    bool ReadDirectories(uint64_t optional, uint16_t optionalSize, Image& image) {
        const auto magic = reader_.At<uint16_t>(optional);
        if (magic != uint16_t{0x20B} && magic != uint16_t{0x10B}) return Fail("unknown optional header");
        image.pe32Plus = magic == uint16_t{0x20B};
        const uint64_t countOffset = image.pe32Plus ? 108 : 92;
        const auto count = reader_.At<uint32_t>(optional + countOffset);
        // The declared count must fit the declared header size: PE32+ with 16 entries needs 108 +
        // 4 + 16 * 8 = 240 bytes, so 239 is refused. The 64-bit sum keeps a huge count from
        // wrapping to a small one.
        if (!count || countOffset + 4 + uint64_t{*count} * 8 > optionalSize) return Fail("truncated data directories");
        // Entries past the array's 16 are skipped; when the file has fewer, the rest keep rva 0.
        for (uint32_t i = 0; i < std::min<uint32_t>(*count, uint32_t(directories_.size())); ++i) {
            const uint64_t entry = optional + countOffset + 4 + uint64_t{i} * 8;
            const auto rva = reader_.At<uint32_t>(entry);
            const auto size = reader_.At<uint32_t>(entry + 4);
            if (!rva || !size) return Fail("truncated data directories");
            directories_[i] = {*rva, *size};
        }
        return true;
    }

    bool ReadSections(uint64_t table, uint16_t count) {
        for (uint16_t i = 0; i < count; ++i) {
            const uint64_t header = table + uint64_t{i} * 40;
            const auto virtualSize = reader_.At<uint32_t>(header + 8);
            const auto virtualAddress = reader_.At<uint32_t>(header + 12);
            const auto rawSize = reader_.At<uint32_t>(header + 16);
            const auto rawOffset = reader_.At<uint32_t>(header + 20);
            if (!virtualSize || !virtualAddress || !rawSize || !rawOffset) return Fail("truncated section table");
            sections_.push_back({*virtualAddress, *virtualSize, *rawOffset, *rawSize});
        }
        return true;
    }

    // File offset of an RVA and the end of the file data of its section, or nullopt when the
    // RVA lies in no section's file data.
    std::optional<std::pair<uint64_t, uint64_t>> Locate(uint32_t rva) const {
        for (const Section& s : sections_) {
            const uint64_t span = std::max(s.virtualSize, s.rawSize);
            if (rva < s.virtualAddress || rva - s.virtualAddress >= span) continue;
            const uint64_t delta = rva - s.virtualAddress;
            // Past rawSize the section exists only in memory, so no file byte can be given. With
            // virtualAddress 0x1000, virtualSize 0x300, rawOffset 0x400 and rawSize 0x200, RVA
            // 0x1010 gives offset 0x410 and end 0x600, while 0x1250 gives nullopt.
            if (delta >= s.rawSize) return std::nullopt;
            return std::make_pair(uint64_t{s.rawOffset} + delta, uint64_t{s.rawOffset} + s.rawSize);
        }
        return std::nullopt;
    }

    // `plus` is added after the lookup, so a table entry must lie in the same section as the
    // table's start, and a large index can't wrap as it could in a 32-bit RVA.
    template <class T>
    std::optional<T> AtRva(uint32_t rva, uint64_t plus = 0) const {
        const auto where = Locate(rva);
        if (!where || where->first + plus + sizeof(T) > where->second) return std::nullopt;
        return reader_.At<T>(where->first + plus);
    }

    std::optional<std::string> NameAt(uint32_t rva) const {
        const auto where = Locate(rva);
        if (!where) return std::nullopt;
        return reader_.CString(where->first, where->second);
    }

    bool ReadExports(std::vector<std::string>& names) {
        const DataDirectory dir = directories_[ExportDirectory];
        if (dir.rva == 0) return true;
        const auto functionCount = AtRva<uint32_t>(dir.rva, 20);
        const auto nameCount = AtRva<uint32_t>(dir.rva, 24);
        const auto functions = AtRva<uint32_t>(dir.rva, 28);
        const auto nameTable = AtRva<uint32_t>(dir.rva, 32);
        const auto ordinalTable = AtRva<uint32_t>(dir.rva, 36);
        const auto base = AtRva<uint32_t>(dir.rva, 16);
        if (!functionCount || !nameCount || !functions || !nameTable || !ordinalTable || !base)
            return Fail("truncated export directory");
        // Holds address-table indexes, as the ordinal table does, without the ordinal base added;
        // ReadUnnamedExports looks up its loop index here.
        std::set<uint32_t> named;
        // An inflated nameCount needs no limit of its own: the first read past the section's file
        // data fails and ends the loop.
        for (uint32_t i = 0; i < *nameCount; ++i) {
            const auto nameRva = AtRva<uint32_t>(*nameTable, uint64_t{i} * 4);
            const auto ordinal = AtRva<uint16_t>(*ordinalTable, uint64_t{i} * 2);
            const auto name = nameRva ? NameAt(*nameRva) : std::nullopt;
            if (!ordinal || !name) return Fail("broken export name table");
            names.push_back(*name);
            named.insert(*ordinal);
        }
        return ReadUnnamedExports(*functions, *functionCount, *base, named, names);
    }

    bool ReadUnnamedExports(uint32_t functions, uint32_t count, uint32_t base, const std::set<uint32_t>& named,
                            std::vector<std::string>& names) {
        for (uint32_t i = 0; i < count; ++i) {
            const auto address = AtRva<uint32_t>(functions, uint64_t{i} * 4);
            if (!address) return Fail("broken export address table");
            // A zero address is an unused slot, not an export, and a slot already listed by name
            // isn't listed again by number.
            if (*address == 0 || named.contains(i)) continue;
            names.emplace_back(1, '#');
            // With base 1, the unnamed slot at index 10 becomes "#11".
            names.back() += std::to_string(uint64_t{base} + i);
        }
        return true;
    }

    // Both import tables are arrays of fixed-size descriptors, ended by one whose name is 0.
    bool ReadImports(std::vector<std::string>& dlls, uint32_t directory, uint32_t stride, uint32_t nameField) {
        const DataDirectory dir = directories_[directory];
        if (dir.rva == 0) return true;
        // The entry offset grows on each pass, so a table without its zero name ends in a failed
        // read at the section's end instead of looping on.
        for (uint64_t entry = 0;; entry += stride) {
            const auto nameRva = AtRva<uint32_t>(dir.rva, entry + nameField);
            if (!nameRva) return Fail("unterminated import table");
            if (*nameRva == 0) return true;
            const auto name = NameAt(*nameRva);
            if (!name) return Fail("broken import name");
            dlls.push_back(*name);
        }
    }

    Reader reader_;
    std::string* error_;
    std::array<DataDirectory, 16> directories_{};
    std::vector<Section> sections_;
};

std::string Lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, and a plain char above 127 can be
    // negative, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The parser views the bytes without copying them, so they must stay alive during the call; the
// returned Image owns its strings and can outlive them.
std::optional<Image> Parse(std::span<const uint8_t> bytes, std::string* error) { return Parser(bytes, error).Run(); }

bool IsSystemDll(std::string_view name) {
    // Searched with a lowered name, so an entry written with a capital letter would never match.
    static const std::set<std::string> system = {
        "kernel32.dll", "kernelbase.dll", "ntdll.dll",   "msvcrt.dll", "ucrtbase.dll", "user32.dll",
        "advapi32.dll", "shell32.dll",    "ole32.dll",   "gdi32.dll",  "ws2_32.dll",   "bcrypt.dll",
        "shlwapi.dll",  "oleaut32.dll",   "version.dll", "psapi.dll",  "dbghelp.dll",  "comdlg32.dll",
    };
    const std::string lower = Lower(name);
    return system.contains(lower) || lower.starts_with("api-ms-win-");
}

std::vector<std::string> PluginProblems(const Image& image, const std::vector<std::string>& expectedExports) {
    std::vector<std::string> problems;
    if (image.machine != MachineAmd64 || !image.pe32Plus) problems.push_back("not a 64-bit x86-64 image");
    if (!image.isDll) problems.push_back("not a DLL");
    const std::set<std::string> expected(expectedExports.begin(), expectedExports.end());
    // Sets make the comparison independent of table order and sort the messages. Repeated names
    // collapse here, which the size comparison below detects.
    const std::set<std::string> actual(image.exports.begin(), image.exports.end());
    for (const std::string& name : actual)
        if (!expected.contains(name)) problems.push_back("unexpected export " + name);
    for (const std::string& name : expected)
        if (!actual.contains(name)) problems.push_back("missing export " + name);
    if (actual.size() != image.exports.size()) problems.push_back("an export name appears twice");
    // Walks the list as read, so a non-system DLL in both import tables is reported twice.
    for (const std::string& dll : image.imports)
        if (!IsSystemDll(dll)) problems.push_back("imports non-system DLL " + dll);
    return problems;
}

}  // namespace pe
