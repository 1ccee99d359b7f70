// A small reader of Windows PE images: enough to list what a built DLL exports and which DLLs it
// needs, so the build can prove that the shipped plug-in exposes only its entry points and carries
// its C++ runtime inside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pe {

constexpr uint16_t MachineAmd64 = 0x8664;

struct Image {
    uint16_t machine = 0;
    bool isDll = false;
    bool pe32Plus = false;
    std::vector<std::string> exports;  // named exports; unnamed ones appear as "#<ordinal>"
    std::vector<std::string> imports;  // DLL names of the import and delay-import tables
};

// Parses an image held in memory. Every offset is bounds-checked; a malformed image yields
// nullopt and a reason in *error.
std::optional<Image> Parse(std::span<const uint8_t> bytes, std::string* error);

// True for DLLs that every Windows installation provides (kernel, C runtime, API sets, ...).
bool IsSystemDll(std::string_view name);

// What keeps an image from being the shipped plug-in: not a 64-bit DLL, an export other than the
// expected ones, a missing expected export, a non-system import. Empty when it is fine.
std::vector<std::string> PluginProblems(const Image& image, const std::vector<std::string>& expectedExports);

}  // namespace pe
