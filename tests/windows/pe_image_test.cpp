// The export check is only as good as its reader: these tests build small PE images by hand and
// make sure that every kind of leak is reported and that broken images are refused, not misread.
#include "pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantrel_exports.h"

namespace {

// Turns each table row into a quoted name and a comma, so the expected list follows the export
// table. The cases below rely on its order and length: they name the entries at indexes 0 and 2,
// and "#11" assumes ten names.
#define VANTREL_EXPORT_NAME(member, name) #name,
const std::vector<std::string> kPluginExports = {VANTREL_EXPORT_TABLE(VANTREL_EXPORT_NAME)};
#undef VANTREL_EXPORT_NAME

// What goes into a hand-built image.
struct ImageLayout {
    // The defaults describe an image that PluginProblems accepts, so a test changes one field and
    // sees only the effect of that change.
    uint16_t machine = pe::MachineAmd64;
    uint16_t characteristics = 0x2022;  // DLL, executable, large-address aware
    std::vector<std::string> exports = kPluginExports;
    uint32_t unnamedExports = 0;  // extra address-table entries without a name
    std::vector<std::string> imports = {"KERNEL32.dll", "msvcrt.dll"};
    std::vector<std::string> delayImports;
};

// One PE32+ image with a single section at RVA 0x1000 (file offset 0x200) that holds the export
// directory, the import descriptors and all their strings.
class ImageBuilder {
public:
    static constexpr uint32_t SectionRva = 0x1000;
    static constexpr uint32_t SectionOffset = 0x200;

    // The tables go first because the headers need their RVAs and the final section size. Section
    // bytes pile up in the builder, so each image needs a fresh ImageBuilder; a second Build would
    // append to the first one's data.
    std::vector<uint8_t> Build(const ImageLayout& layout) {
        // An RVA of 0 marks the directory as absent, which the parser accepts as an image without
        // exports.
        const uint32_t exportRva = layout.exports.empty() && layout.unnamedExports == 0 ? 0 : WriteExports(layout);
        const uint32_t importRva = WriteImportTable(layout.imports, 20, 12);
        const uint32_t delayRva = WriteImportTable(layout.delayImports, 32, 4);
        std::vector<uint8_t> file(SectionOffset + section_.size());
        WriteHeaders(file, layout, exportRva, importRva, delayRva);
        std::memcpy(file.data() + SectionOffset, section_.data(), section_.size());
        return file;
    }

private:
    uint32_t Rva(size_t sectionOffset) const { return SectionRva + static_cast<uint32_t>(sectionOffset); }

    // Hands out an offset, not a pointer, because a later resize can move the buffer. The new
    // bytes are zero, and string endings, the last import descriptor and unset fields rely on
    // that.
    size_t Reserve(size_t bytes) {
        const size_t at = section_.size();
        section_.resize(at + bytes);
        return at;
    }
    uint32_t AddString(const std::string& text) {
        // The extra byte stays zero and ends the string.
        const size_t at = Reserve(text.size() + 1);
        std::memcpy(section_.data() + at, text.data(), text.size());
        return Rva(at);
    }
    template <class T>
    void Put(size_t at, T value) {
        for (size_t i = 0; i < sizeof(T); ++i) section_[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    uint32_t WriteExports(const ImageLayout& layout) {
        const auto names = static_cast<uint32_t>(layout.exports.size());
        // Named functions take the first slots of the address table and unnamed ones the slots
        // after them. With ten names and one unnamed export there are 11 slots, and index 10 has
        // no name pointing to it.
        const uint32_t functions = names + layout.unnamedExports;
        const size_t dir = Reserve(40);
        const size_t addressTable = Reserve(functions * 4);
        const size_t nameTable = Reserve(names * 4);
        const size_t ordinalTable = Reserve(names * 2);
        Put<uint32_t>(dir + 16, 1);  // ordinal base
        Put<uint32_t>(dir + 20, functions);
        Put<uint32_t>(dir + 24, names);
        Put<uint32_t>(dir + 28, Rva(addressTable));
        Put<uint32_t>(dir + 32, Rva(nameTable));
        Put<uint32_t>(dir + 36, Rva(ordinalTable));
        // The addresses only have to be nonzero, since the parser skips zero slots and doesn't
        // follow the others.
        for (uint32_t i = 0; i < functions; ++i) Put<uint32_t>(addressTable + i * 4, SectionRva);
        for (uint32_t i = 0; i < names; ++i) {
            // AddString grows the section while this table is being filled, which works because
            // nameTable is an offset.
            Put<uint32_t>(nameTable + i * 4, AddString(layout.exports[i]));
            // The stored value is the index into the address table, without the ordinal base of 1.
            Put<uint16_t>(ordinalTable + i * 2, static_cast<uint16_t>(i));
        }
        return Rva(dir);
    }

    // Reserves the whole table before adding names, so the descriptors stay contiguous and the
    // strings land behind them. Only the name field is written, the one field the parser reads.
    uint32_t WriteImportTable(const std::vector<std::string>& dlls, size_t stride, size_t nameField) {
        if (dlls.empty()) return 0;
        const size_t table = Reserve((dlls.size() + 1) * stride);  // the last descriptor stays zero
        for (size_t i = 0; i < dlls.size(); ++i) Put<uint32_t>(table + i * stride + nameField, AddString(dlls[i]));
        return Rva(table);
    }

    void WriteHeaders(std::vector<uint8_t>& file, const ImageLayout& layout, uint32_t exportRva, uint32_t importRva,
                      uint32_t delayRva) const {
        auto put16 = [&](size_t at, uint16_t v) { std::memcpy(file.data() + at, &v, 2); };
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
        put16(0, 0x5A4D);
        // Puts the PE signature at 0x40. The COFF header follows at 0x44, and its 20 bytes end at
        // 0x58, where the optional header starts.
        put32(0x3C, 0x40);
        put32(0x40, 0x00004550);
        put16(0x44, layout.machine);
        put16(0x46, 1);     // one section
        put16(0x54, 0xF0);  // optional header: PE32+ with 16 data directories
        put16(0x56, layout.characteristics);
        const size_t optional = 0x58;
        put16(optional, 0x20B);
        put32(optional + 108, 16);
        // The directory count at 108 takes 4 bytes, and sixteen 8-byte entries fill the header up
        // to 112 + 128 = 240, the 0xF0 declared above.
        const size_t directories = optional + 112;
        put32(directories + 0 * 8, exportRva);
        put32(directories + 1 * 8, importRva);
        put32(directories + 13 * 8, delayRva);
        // 0x58 + 0xF0 = 0x148, and the 40-byte section header ends at 0x170, well before the
        // section data at 0x200.
        const size_t sectionHeader = optional + 0xF0;
        std::memcpy(file.data() + sectionHeader, ".rdata", 6);
        put32(sectionHeader + 8, static_cast<uint32_t>(section_.size()));
        put32(sectionHeader + 12, SectionRva);
        // Equal raw and virtual sizes back the whole section with file bytes, so Locate's
        // memory-only branch isn't reached by these images.
        put32(sectionHeader + 16, static_cast<uint32_t>(section_.size()));
        put32(sectionHeader + 20, SectionOffset);
    }

    std::vector<uint8_t> section_;
};

// A parse failure becomes a list entry of its own, so a case whose image can't be read fails its
// comparison with the reason shown.
std::vector<std::string> Problems(const ImageLayout& layout) {
    const std::vector<uint8_t> bytes = ImageBuilder().Build(layout);
    std::string error;
    const auto image = pe::Parse(bytes, &error);
    if (!image) return {"unreadable: " + error};
    return pe::PluginProblems(*image, kPluginExports);
}

TEST(PeImage, ReadsBackWhatWasWritten) {
    ImageLayout layout;
    // Adds the second import table, to show that its names come after the ordinary ones in the
    // same list.
    layout.delayImports = {"ole32.dll"};
    const std::vector<uint8_t> bytes = ImageBuilder().Build(layout);
    std::string error;
    const auto image = pe::Parse(bytes, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->exports, kPluginExports);
    EXPECT_EQ(image->imports, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll", "ole32.dll"}));
    EXPECT_TRUE(image->isDll);
    EXPECT_TRUE(image->pe32Plus);
    EXPECT_EQ(image->machine, pe::MachineAmd64);
    EXPECT_TRUE(pe::PluginProblems(*image, kPluginExports).empty());
}

struct ProblemCase {
    const char* what;
    ImageLayout layout;
    std::vector<std::string> expected;  // every problem reported, in order
};

// Takes a plain function pointer, so the lambdas passed in can't capture anything; each gets its
// own default layout to change.
ImageLayout With(void (*change)(ImageLayout&)) {
    ImageLayout layout;
    change(layout);
    return layout;
}

TEST(PeImage, ReportsEveryWayThePluginCanGoWrong) {
    // clang-format off
    const std::vector<ProblemCase> cases = {
        {"leaked C++ symbol", With([](ImageLayout& s) { s.exports.push_back("_ZNSt6vectorIiSaIiEED1Ev"); }),
         {"unexpected export _ZNSt6vectorIiSaIiEED1Ev"}},
        {"missing entry", With([](ImageLayout& s) { s.exports.erase(s.exports.begin()); }), {"missing export c4d_main"}},
        {"name differs in case", With([](ImageLayout& s) { s.exports[2] = "vantrel_Begin"; }),
         {"unexpected export vantrel_Begin", "missing export Vantrel_Begin"}},
        {"export by ordinal only", With([](ImageLayout& s) { s.unnamedExports = 1; }), {"unexpected export #11"}},
        {"duplicate name", With([](ImageLayout& s) { s.exports.push_back("g_maxon"); }), {"an export name appears twice"}},
        {"shared C++ runtime", With([](ImageLayout& s) { s.imports.push_back("libstdc++-6.dll"); }),
         {"imports non-system DLL libstdc++-6.dll"}},
        {"shared gcc runtime", With([](ImageLayout& s) { s.imports.push_back("libgcc_s_seh-1.dll"); }),
         {"imports non-system DLL libgcc_s_seh-1.dll"}},
        {"delay-loaded pthreads", With([](ImageLayout& s) { s.delayImports.push_back("libwinpthread-1.dll"); }),
         {"imports non-system DLL libwinpthread-1.dll"}},
        {"32-bit image", With([](ImageLayout& s) { s.machine = 0x14C; }), {"not a 64-bit x86-64 image"}},
        {"executable", With([](ImageLayout& s) { s.characteristics = 0x0022; }), {"not a DLL"}},
        // clang-format on
    };
    // Compares whole lists, so an extra or reordered message fails too. The renamed entry relies
    // on this: unexpected exports are reported before missing ones.
    for (const ProblemCase& c : cases) EXPECT_EQ(Problems(c.layout), c.expected) << c.what;
}

TEST(PeImage, AcceptsSystemDllsInAnyCase) {
    for (const char* dll : {"KERNEL32.DLL", "kernel32.dll", "MSVCRT.dll", "USER32.dll", "ucrtbase.dll",
                            "api-ms-win-crt-runtime-l1-1-0.dll", "API-MS-WIN-CRT-MATH-L1-1-0.DLL"})
        EXPECT_TRUE(pe::IsSystemDll(dll)) << dll;
    // The last two are near misses: a system name with something after it, and the API set prefix
    // without its closing hyphen.
    for (const char* dll : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "vantrel.xdl64",
                            "kernel32.dll.evil", "api-ms-win"})
        EXPECT_FALSE(pe::IsSystemDll(dll)) << dll;
}

TEST(PeImage, RefusesEveryTruncationOfAValidImage) {
    const std::vector<uint8_t> bytes = ImageBuilder().Build(ImageLayout{});
    // Even the longest cut must fail. The image ends with the zero of the last import name, so
    // losing one byte leaves that name unterminated. Unused bytes at the end of the layout would
    // break this.
    for (size_t length = 0; length < bytes.size(); ++length) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        // Declared inside the loop, so a reason left by an earlier length can't satisfy the check.
        std::string error;
        EXPECT_FALSE(pe::Parse(cut, &error)) << "length " << length;
        EXPECT_FALSE(error.empty()) << "length " << length;
    }
}

TEST(PeImage, RefusesPointersOutsideTheFile) {
    std::vector<uint8_t> bytes = ImageBuilder().Build(ImageLayout{});
    std::string error;
    std::vector<uint8_t> farHeader = bytes;
    // Close to the top of the 32-bit range, where adding header offsets in 32 bits would wrap back
    // into the file.
    const uint32_t beyond = 0xFFFFFFF0u;
    std::memcpy(farHeader.data() + 0x3C, &beyond, 4);
    EXPECT_FALSE(pe::Parse(farHeader, &error));

    std::vector<uint8_t> farExports = bytes;
    const uint32_t unmapped = 0x7FFF0000u;
    // 0x58 + 112 is the first data directory, the RVA of the exports. No section covers the new
    // value, so the headers still parse and the lookup of the directory fails.
    std::memcpy(farExports.data() + 0x58 + 112, &unmapped, 4);
    EXPECT_FALSE(pe::Parse(farExports, &error));
    // The exact text shows that parsing got as far as the exports, and replaces the reason left by
    // the parse above.
    EXPECT_EQ(error, "truncated export directory");
}

}  // namespace
