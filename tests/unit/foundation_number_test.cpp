// The decimal number conversion shared by the material table string and the assignment string.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/caller_strings.h"

namespace {

using vantrel::ParseSaturatedNumber;

// Each test hands ExpectAll a table of texts with the value ParseSaturatedNumber must return for
// them. Together the tables fix the order of reading: white space, at most one sign, then digits
// up to the first other byte or the end of the view, with the result held between kMin and kMax.
// Text without digits gives 0, so the result alone does not tell it from a real "0".
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// A view rather than a C string, because one case holds a zero byte and needs an explicit length.
struct NumberCase {
    std::string_view text;
    int32_t expected;
};

void ExpectAll(std::initializer_list<NumberCase> cases) {
    for (const NumberCase& c : cases) {
        // An exact heap copy, so that a read past the end of the view is caught by the sanitizer.
        const std::string copy(c.text);
        EXPECT_EQ(ParseSaturatedNumber(copy), c.expected) << "text \"" << copy << "\"";
    }
}

TEST(SaturatedNumber, ReadsSignedDecimalDigits) {
    // clang-format off
    ExpectAll({{"0", 0}, {"7", 7}, {"42", 42}, {"+7", 7}, {"-7", -7}, {"-0", 0}, {"+0", 0},
               {"0000000000000000000000000000042", 42}, {"-0000000000000000000000000000042", -42},
               {"1234567890", 1234567890}});
    // clang-format on
}

// White space is skipped before the sign only, so "- 5" has no digit where one is due and reads 0.
TEST(SaturatedNumber, WithoutDigitsReadsZero) {
    // clang-format off
    ExpectAll({{"", 0}, {"+", 0}, {"-", 0}, {"abc", 0}, {"a12", 0}, {"+-5", 0}, {"-+5", 0}, {"--5", 0},
               {"- 5", 0}, {"+ 5", 0}, {".5", 0}, {"   ", 0}});
    // clang-format on
}

// The literals are split after \x1F and \x1E because a hex escape would otherwise take the
// following digits into itself.
TEST(SaturatedNumber, StopsAtTheFirstByteThatIsNotADigit) {
    // clang-format off
    ExpectAll({{"12abc", 12}, {"12 34", 12}, {"12\x1F" "34", 12}, {"12\x1E" "34", 12}, {"-3x", -3},
               {"7.9", 7}, {"5-", 5}, {"1e5", 1}, {"0x1F", 0}});
    // clang-format on
}

TEST(SaturatedNumber, SkipsTheSixWhiteSpaceBytesOnly) {
    // clang-format off
    ExpectAll({{" 5", 5}, {"\t5", 5}, {"\n5", 5}, {"\v5", 5}, {"\f5", 5}, {"\r5", 5}, {" \t\n\v\f\r-12", -12},
               {"  +8", 8},
               // separators and other control or high bytes are not white space
               {"\x1E" "5", 0}, {"\x1F" "5", 0}, {"\x1C" "5", 0}, {"\x1D" "5", 0}, {"\x85" "5", 0},
               {"\xA0" "5", 0}, {"\xC2\xA0" "5", 0}, {std::string_view("\0" "5", 2), 0}});
    // clang-format on
}

// Several values would look harmless if they wrapped instead: 4294967297 would become 1 in 32
// bits, and 18446744073709551616 would become 0 even in 64.
TEST(SaturatedNumber, SaturatesAtBothBounds) {
    // clang-format off
    ExpectAll({{"2147483646", 2147483646}, {"2147483647", kMax}, {"2147483648", kMax}, {"+2147483648", kMax},
               {"-2147483647", -2147483647}, {"-2147483648", kMin}, {"-2147483649", kMin},
               {"4294967295", kMax}, {"4294967296", kMax}, {"4294967297", kMax}, {"-4294967296", kMin},
               {"9223372036854775807", kMax}, {"9223372036854775808", kMax}, {"18446744073709551616", kMax},
               {"-9223372036854775809", kMin}, {"00000000002147483647", kMax}, {"-00000000002147483648", kMin},
               {"99999999999999999999999999999999999999999999999999", kMax},
               {"-99999999999999999999999999999999999999999999999999", kMin},
               {"2147483648abc", kMax}, {" \t-2147483649\x1F" "x", kMin}});
    // clang-format on
}

// The bytes just past each view would change the result if read: "-" cut from "-9" would give -9
// instead of 0.
TEST(SaturatedNumber, ReadsOnlyWithinTheView) {
    const std::string text = "123456";
    EXPECT_EQ(ParseSaturatedNumber(std::string_view(text).substr(0, 3)), 123);
    EXPECT_EQ(ParseSaturatedNumber(std::string_view(text).substr(0, 0)), 0);
    const std::string signOnly = "-9";
    EXPECT_EQ(ParseSaturatedNumber(std::string_view(signOnly).substr(0, 1)), 0);
    const std::string spaces = "  7";
    EXPECT_EQ(ParseSaturatedNumber(std::string_view(spaces).substr(0, 2)), 0);
}

// The cast makes bytes 128 to 255 negative where char is signed, so those values are covered too.
TEST(WhiteSpaceByte, IsExactlyTheSixBytes) {
    for (int byte = 0; byte < 256; ++byte) {
        const bool expected =
            byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
        EXPECT_EQ(vantrel::IsWhiteSpaceByte(static_cast<char>(byte)), expected) << "byte " << byte;
    }
}

}  // namespace
