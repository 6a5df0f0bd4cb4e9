// Small text helpers with the exact semantics the wire formats and settings rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorand {

// Removes leading and trailing white space (ASCII blanks and the Unicode spaces Go trims).
std::string_view trimSpace(std::string_view s);

// ASCII-only case folding comparison, used for JSON key matching.
bool equalFold(std::string_view a, std::string_view b);

std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);
// The runs of non-blank characters (ASCII blanks), as Go's strings.Fields splits a line of
// command output or a command line.
std::vector<std::string_view> splitFields(std::string_view s);
// The same, as owned strings.
std::vector<std::string> splitFieldsCopy(std::string_view s);

// Text safe inside HTML elements and quoted attributes, as Go's html.EscapeString writes it.
std::string htmlEscape(std::string_view s);
// The longest prefix of s that is at most maxBytes long and does not end inside a UTF-8
// sequence (a cut never splits a character; bytes that are not UTF-8 are cut anywhere).
std::string_view utf8Prefix(std::string_view s, size_t maxBytes);

// Go's strconv.ParseInt(s, 0, 64): an optional sign, a 0b/0o/0x prefix or a leading 0 for
// octal, underscores only between digits; out-of-range values do not parse.
std::optional<int64_t> parseGoInt(std::string_view s);
// Decimal integer with an optional sign, no blanks, no base prefix (Go's strconv.Atoi).
std::optional<long long> parseDecimalInt(std::string_view s);

// Go's strconv.ParseFloat for 64 bits: decimal and hexadecimal literals, underscores between
// digits, and inf/infinity/nan in any letter case. Out-of-range values do not parse.
std::optional<double> parseGoFloat(std::string_view s);

// Go's strconv.FormatFloat(v, 'f', -1, 64) for finite v: the fewest digits that read back as
// v, in positional notation, zeros standing for the digits beyond them ("1e20" is
// "100000000000000000000", 2^60 "1152921504606847000").
std::string formatGoFixed(double v);
void appendGoFixed(std::string& out, double v);

// Go's strconv.ParseBool.
std::optional<bool> parseGoBool(std::string_view s);

// An environment variable, or nullopt when unset.
std::optional<std::string> getEnv(const char* name);

}  // namespace velorand
