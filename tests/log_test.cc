#include "log.h"

#include <gtest/gtest.h>

#include <vector>

// The lines a streamed run writes, however the output arrives in pieces.
TEST(LogLineSplitter, LinesAsAStreamedRunWritesThem) {
  struct {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"a\nb\n"}, {"a\n", "b\n"}},
      {{"a\nb"}, {"a\n", "b\n"}},                  // the last line completed
      {{"\n\n"}, {"\n", "\n"}},                    // empty lines stay
      {{"a\r\n", "b\r"}, {"a\n", "b\n"}},          // a carriage return before the end dropped
      {{"a\r\rb\n"}, {"a\r\rb\n"}},                // elsewhere kept
      {{"a", "b", "\r", "\nc"}, {"ab\n", "c\n"}},  // a line over several pieces
      {{"x\n", "", "y"}, {"x\n", "y\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter lines([&](std::string_view line) { got.emplace_back(line); });
    for (const std::string& p : c.pieces) lines.feed(p);
    lines.finish();
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.pieces);
  }
}

// Held output is what the splitter gives, in one piece for the run log.
TEST(LogLineSplitter, HeldOutputInTheSameLines) {
  ::Run run;
  HeldOutput held;
  run.held = &held;
  hold_output(run, "a\r\nb");
  hold_output(run, "");
  ASSERT_EQ(held.pieces.size(), 1u);
  EXPECT_TRUE(held.pieces[0].to_log);
  EXPECT_EQ(held.pieces[0].text, "a\nb\n");
}
