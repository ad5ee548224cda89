// The layouts written in code against the template engine over a whole command tree.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/vipex/command.h"
#include "cli/vipex/internal.h"

namespace zuvak::vipex::testing {

// For every command under `root`, hidden ones and the help command included: the usage text of
// `layout` is the one the engine makes of `usage_template`, and so are the default help and
// version texts. Returns how many commands were compared.
inline int ExpectLayoutTwinsAgree(Command& root, const std::string& usage_template,
                                  const UsageLayout& layout) {
  root.InitDefaultHelpCmd();
  std::vector<Command*> todo{&root};
  int n = 0;
  while (!todo.empty()) {
    Command* c = todo.back();
    todo.pop_back();
    ++n;
    c->InitDefaultHelpFlag();
    c->InitDefaultVersionFlag();
    std::ostringstream engine, code;
    RenderTemplate(engine, usage_template, *c);
    WriteUsage(code, *c, layout);
    EXPECT_EQ(code.str(), engine.str()) << "usage of " << c->CommandPath();
    std::ostringstream engine_help, code_help;
    RenderTemplate(engine_help, kDefaultHelpTemplate, *c);
    WriteHelp(code_help, *c);
    EXPECT_EQ(code_help.str(), engine_help.str()) << "help of " << c->CommandPath();
    std::ostringstream engine_version, code_version;
    RenderTemplate(engine_version, kDefaultVersionTemplate, *c);
    WriteVersion(code_version, *c);
    EXPECT_EQ(code_version.str(), engine_version.str()) << "version of " << c->CommandPath();
    for (Command* k : c->Commands()) todo.push_back(k);
  }
  return n;
}

}  // namespace zuvak::vipex::testing
