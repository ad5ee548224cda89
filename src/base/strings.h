// String helpers with the edge behaviour of Go's strings and strconv packages where the program
// relies on it (Split of "" gives one empty element, Fields splits on Unicode white space, Atoi
// accepts a sign but no blanks). Case mapping is ASCII only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuvak::base {

// Every piece between the separators: Split("", ",") is {""}, Split("a,", ",") is {"a", ""};
// an empty separator splits into UTF-8 sequences.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n pieces, the last holding the rest; n == 0 gives none, n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// The runs of non-space characters (Unicode white space); none for a blank text.
std::vector<std::string> Fields(std::string_view s);
std::string Join(std::span<const std::string> elems, std::string_view sep);

bool IsSpace(char32_t r);
// Unicode white space removed at both ends.
std::string_view TrimSpace(std::string_view s);
// Leading and/or trailing runes contained in `cutset` removed.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);
// Whether a byte below 0x20 or DEL is in `s`: a value that goes into a line of a file must not.
bool HasControlChar(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Go's strconv.Atoi: optional sign and decimal digits, nothing else. Throws base::Error
// ("strconv.Atoi: parsing \"x\": invalid syntax" or "...: value out of range").
int64_t Atoi(std::string_view s);
// Throws the error of Go's strconv: "strconv.<fn>: parsing <s quoted>: <why>".
[[noreturn]] void NumError(std::string_view fn, std::string_view s, std::string_view why);
// Go's strconv.ParseBool: 1 t T TRUE true True and 0 f F FALSE false False. Throws base::Error
// ("strconv.ParseBool: parsing \"x\": invalid syntax").
bool ParseBool(std::string_view s);
// Go's strconv.Unquote: a "..." text with Go's escapes, a `...` text taken as it is (carriage
// returns dropped) or one character in '...'. False, with `out` unspecified, for anything else.
bool Unquote(std::string_view s, std::string& out);
// Go's strconv rule for underscores in a number literal (sign and base prefix allowed): only
// between digits or after a base prefix, never last.
bool UnderscoreOK(std::string_view s);

// Two hexadecimal digits per byte, lower case unless `upper`.
void AppendHex(std::string& out, std::string_view bytes, bool upper = false);

}  // namespace zuvak::base
