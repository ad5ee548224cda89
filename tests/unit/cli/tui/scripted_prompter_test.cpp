/*
 * Checks a prompter that answers from a prepared script. Answers are queued in order,
 * ScopedPrompter makes the script the current prompter, and each prompt takes the next answer,
 * with the optional text looked for inside the prompt's label. A prompt that does not fit its
 * answer throws std::logic_error.
 */
#include "support/scripted_prompter.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zuvak::testing {
namespace {

TEST(ScriptedPrompter, AnswersInOrderAndRecords) {
  auto script = std::make_shared<ScriptedPrompter>();
  script->Choice("AZ2", "choose one").NotEmpty("az9").Int(std::nullopt).Int(7, "priority");
  ScopedPrompter scope(script);
  auto p = prompter::Current();
  EXPECT_EQ(p->PromptForChoice({"AZ1", "AZ2"}, "host h1 not set, choose one for it"), "AZ2");
  EXPECT_EQ(p->PromptForNotEmpty("new az name", nullptr), "az9");
  // Int(std::nullopt) scripts no number, so the prompt's own default comes back.
  EXPECT_EQ(p->PromptForIntWithDefault(3, "anything"), 3);
  EXPECT_EQ(p->PromptForIntWithDefault(3, "az9's priority"), 7);
  EXPECT_TRUE(script->Done());
  ASSERT_EQ(script->asked().size(), 4u);
  EXPECT_EQ(script->asked()[0].items, (std::vector<std::string>{"AZ1", "AZ2"}));
  EXPECT_EQ(script->asked()[2].def, 3);
}

TEST(ScriptedPrompter, MismatchesFailTheTest) {
  auto script = std::make_shared<ScriptedPrompter>();
  // Three answers meet four prompts: a refused prompt still uses up its answer, so the last one
  // finds the script empty.
  script->Choice("AZ3").NotEmpty("x", "name").Int(1);
  EXPECT_THROW(script->PromptForChoice({"AZ1"}, "l"), std::logic_error);        // not offered
  EXPECT_THROW(script->PromptForNotEmpty("other", nullptr), std::logic_error);  // label
  EXPECT_THROW(script->PromptForChoice({"a"}, "l"), std::logic_error);          // kind
  EXPECT_THROW(script->PromptForChoice({"a"}, "l"), std::logic_error);          // unscripted
}

TEST(ScriptedPrompter, ErrorsAndValidators) {
  auto script = std::make_shared<ScriptedPrompter>();
  script->Interrupt("choice").NotEmpty("bad");
  try {
    script->PromptForChoice({"a"}, "l");
    FAIL();
  } catch (const errx::Errx& e) {
    // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupt.
    EXPECT_EQ(e.ExitCode(), 130);
  }
  EXPECT_THROW(script->PromptForNotEmpty("l", [](const std::string&) { throw base::Error("no"); }),
               base::Error);
}

}  // namespace
}  // namespace zuvak::testing
