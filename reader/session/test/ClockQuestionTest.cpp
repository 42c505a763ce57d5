// The clock question: the dialog, the date and time program or the question box, once a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/ScriptedUserPrompts.h"
#include "platform/TextTable.h"
#include "reader/session/DateTimeClockQuestion.h"

namespace cellprobe {
namespace {

class CountingProgram final : public DateTimeProgram {
 public:
  explicit CountingProgram(bool starts) : starts_(starts) {}
  bool Run() override {
    ++runs;
    return starts_;
  }
  int runs = 0;

 private:
  bool starts_;
};

TEST(DateTimeClockQuestion, ShowsTheDialogThenRunsTheProgramOnce) {
  ScriptedUserPrompts prompts;
  CountingProgram program(true);
  DateTimeClockQuestion question(prompts, program);
  EXPECT_FALSE(question.WasAsked());
  question.Ask();
  EXPECT_TRUE(question.WasAsked());
  EXPECT_EQ(program.runs, 1);
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].caption, DateTimeClockQuestion::kDialogCaption);
}

TEST(DateTimeClockQuestion, AProgramThatCannotStartIsReplacedByTheQuestionBox) {
  ScriptedUserPrompts prompts;
  CountingProgram program(false);
  DateTimeClockQuestion question(prompts, program);
  question.Ask();
  ASSERT_EQ(prompts.shown().size(), 2u);
  EXPECT_EQ(prompts.shown()[1].text, LoadText(229));
  EXPECT_EQ(prompts.shown()[1].caption, "");
  EXPECT_EQ(prompts.shown()[1].icon, PromptIcon::Question);
}

TEST(CommandDateTimeProgram, WaitsForTheCommandAndRepaintsMeanwhile) {
  ManualClock clock;
  int repaints = 0;
  // The command ends only once the program has repainted (and so polled) a few times.
  const std::string flag = ::testing::TempDir() + "datetime-flag";
  std::remove(flag.c_str());
  CommandDateTimeProgram program("while [ ! -e '" + flag + "' ]; do sleep 0.01; done", clock, [&] {
    if (++repaints == 3) std::ofstream(flag) << "done";
  });
  EXPECT_TRUE(program.Run());
  EXPECT_GE(repaints, 3);
  EXPECT_GE(clock.TickCount(), 3 * CommandDateTimeProgram::kPollMilliseconds);
  std::remove(flag.c_str());
}

TEST(CommandDateTimeProgram, AnEmptyCommandCannotStart) {
  ManualClock clock;
  CommandDateTimeProgram program("", clock);
  EXPECT_FALSE(program.Run());
}

}  // namespace
}  // namespace cellprobe
