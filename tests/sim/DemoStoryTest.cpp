// `dxesim demo` tells its story in a few lines: what each boot did, the token
// that carried the change, and the two variables in step at the end; -v gives
// the whole readable log instead.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DxesimRun.h"

namespace dxesim::test {
namespace {

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DemoStoryTest, EachBootEndsInOneSentenceAndTheDemoEndsInStep) {
  const ToolResult demo = RunDxesim(DXESIM_BINARY, "demo");
  ASSERT_EQ(demo.status, 0) << demo.output;
  const std::vector<std::string> lines = Lines(demo.output);
  EXPECT_LT(lines.size(), 40u) << demo.output;
  // Setup byte 0xF98 is mirrored in KivSetupSSP byte 0x0BA, whose token row
  // (0x2CF3DAC9, skipped only for the value 0x07) carries the change.
  const std::vector<std::string> expected = {
      "Setup byte 0xF98 is 0x01; its mirror, KivSetupSSP byte 0x0BA, still holds 0x00.",
      "boot 1 wrote the mirror, pushed 89 tokens at the trigger and reset (warm); the changed field went out as token "
      "0x2cf3dac9 = 0x1 (the token row of mirror byte 0x0BA).",
      "boot 2 found nothing to copy, set PM register 0xBB bit 6 (0x0 -> 0x40) and completed without a reset.",
      "Now Setup byte 0xF98 is 0x01 and KivSetupSSP byte 0x0BA is 0x01: in step.",
      "The whole log of these boots: dxesim demo -v",
  };
  EXPECT_EQ(lines, expected) << demo.output;
}

TEST(DemoStoryTest, VerboseGivesTheWholeLogAndQuietNothing) {
  const ToolResult verbose = RunDxesim(DXESIM_BINARY, "demo -v");
  ASSERT_EQ(verbose.status, 0) << verbose.output;
  EXPECT_GT(Lines(verbose.output).size(), 60u);
  EXPECT_NE(verbose.output.find("entry 20 (Setup 0xf98 -> mirror 0xba, byte): 0x0 -> 0x1"), std::string::npos)
      << verbose.output;
  EXPECT_EQ(verbose.output.find("in step."), std::string::npos) << "the story is not told under -v";
  const ToolResult quiet = RunDxesim(DXESIM_BINARY, "demo --quiet");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(RunDxesim(DXESIM_BINARY, "demo --quiet -v").status, 2);
}

}  // namespace
}  // namespace dxesim::test
