// Small text and list helpers shared by the topology model, the prompts, the executors and the
// installer: booleans from text, masking of secrets, random strings, version choices, shell
// and SQL quoting.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zuvak::util {

// True for "y", "yes", "t", "true", "on", "1" in any letter case.
bool StrToBool(std::string_view text);

// Every distinct text of either list once, in ascending byte order.
std::vector<std::string> Union(const std::vector<std::string>& a,
                               const std::vector<std::string>& b);
// A copy of `list` without the elements equal to `value`.
std::vector<std::string> RemoveFromSlice(const std::vector<std::string>& list,
                                         std::string_view value);
// The text with U+0336 after every character (invalid UTF-8 bytes become U+FFFD first).
std::string StrikethroughStr(std::string_view text);

// Hides the passwords of a command line or SQL text before it is logged.
std::string MaskSensitiveString(std::string_view text);
// "ab*****c" for more than 3 bytes, "a*****" for 1 to 3, "*****" for none.
std::string MaskString(std::string_view text);
// Every run of two or more line feeds becomes exactly two.
std::string ClearMultilBlankLines(std::string_view text);

// n characters from the OS random source: kind 1 letters, kind 2 letters and digits, any other
// kind letters, digits and symbols; the first character is always a letter.
std::string RandomString(int n, int kind);

// -1, 0 or 1 by semantic-version order. Throws semver::ParseError for a text that does not parse.
int CompareVersion(const std::string& a, const std::string& b);
// The listed dotted version closest below `target`, or "" when none lies below it.
std::string FindClosestVersion(const std::vector<std::string>& versions, std::string_view target);

bool IsInDocker();

bool IsContainString(const std::vector<std::string>& list, std::string_view text);
bool IsContainInt(const std::vector<int>& list, int value);
bool IsFoldContainString(const std::vector<std::string>& list, std::string_view text);
// Distinct elements at the place of their first occurrence.
std::vector<std::string> RemoveDuplicate(const std::vector<std::string>& list);
// The elements of `second`, in its order, that occur exactly once in `first`.
std::vector<std::string> Intersect(const std::vector<std::string>& first,
                                   const std::vector<std::string>& second);
// Equal as sorted lists.
bool IsListEq(std::vector<std::string> a, std::vector<std::string> b);
// Writes every entry of `second` into `first`; equal keys take the value of `second`.
void MergeMap(std::map<std::string, std::string>& first,
              const std::map<std::string, std::string>& second);
// Whether the text parses as a 64-bit floating-point number (decimal or hexadecimal notation,
// infinities and not-a-number included; out-of-range values do not).
bool IsNum(std::string_view text);

// One shell word that the shell takes literally: single quotes, an embedded quote as '\''.
std::string ShellQuote(std::string_view text);
// Each text quoted as one word, joined by blanks.
std::string ShellQuoteJoin(const std::vector<std::string>& texts);

// A SQL string literal: single quotes, an embedded quote doubled.
std::string SQLQuoteLiteral(std::string_view text);
// A SQL quoted identifier: double quotes, an embedded double quote doubled.
std::string SQLQuoteIdent(std::string_view text);

}  // namespace zuvak::util
