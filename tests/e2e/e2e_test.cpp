// The real programs, run with real children, files and registry, scenario by scenario from the
// table that every build shares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/scenario.h"
#include "support/testsupport.h"

namespace {

class EndToEnd : public testing::TestWithParam<Scenario> {};

TEST_P(EndToEnd, Scenario) {
  const Scenario& scenario = GetParam();
  const ScenarioRun run = RunScenario(scenario, scenario.faults);
  ASSERT_EQ(run.started, 0);
  EXPECT_EQ(run.exitCode, TestExitStatus(scenario.exitCode)) << run.output << run.childLog;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.registry, CanonicalOwnedTrees(scenario.after + " " + kUnrelatedKeys)) << run.childLog;
  EXPECT_EQ(run.present, scenario.present) << "the child noted:\n" << run.childLog << run.output;
  EXPECT_EQ(run.faultReached, !scenario.faults.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, testing::ValuesIn(LoadScenarios()), ScenarioTestName);

// A run of the table in a chosen ANSI code page shows nothing unless the programs ran in it.
TEST(CodePage, IsTheOneAskedFor) {
  const char* asked = std::getenv("RUNRELEASE_TEST_CODE_PAGE");
  if (asked == nullptr) {
    GTEST_SKIP() << "no code page asked for";
  }
  EXPECT_EQ(TestAnsiCodePage(), std::strtol(asked, nullptr, 10));
}

}  // namespace
