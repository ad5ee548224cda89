// Pieces of the command framework shared between its files and its tests (internal to vipex).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string_view>

#include "core/tmpl/value.h"

namespace zuvak::vipex {

class Command;
struct UsageLayout;

// Renders `layout` with the command as its data. A layout that does not parse is a programming
// error (std::logic_error); execution errors are thrown as they come.
void RenderTemplate(std::ostream& out, std::string_view layout, Command& cmd);

// The default help and version layouts and the usage layouts written out in code (the engine is
// left for templates set without a twin).
void WriteUsage(std::ostream& out, Command& c, const UsageLayout& layout);
void WriteHelp(std::ostream& out, Command& c);
void WriteVersion(std::ostream& out, Command& c);

// The functions the layouts may call besides the template engine's own.
const tmpl::FuncMap& TemplateFunctions();

// The framework's default layouts.
extern const char* const kDefaultUsageTemplate;
extern const char* const kDefaultHelpTemplate;
extern const char* const kDefaultVersionTemplate;

struct Flag;
// Whether a value-completion function is registered for the flag.
bool HasFlagCompletionFunc(const Flag* flag);

// Levenshtein distance over bytes, optionally ignoring ASCII case.
size_t LevenshteinDistance(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace zuvak::vipex
