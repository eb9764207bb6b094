// The live block as a terminal shows it: its output captured and played on
// a model terminal of a given width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_block.h"
#include "support/terminal_screen.h"

namespace {

using kez::cli::FitColumns;
using kez::cli::LiveBlock;
using kez::cli::LiveLine;
using kez::cli::TextColumns;
using kez::test::TerminalScreen;

// A live block writing to memory, on a terminal of `columns` (changeable).
struct Captured {
  explicit Captured(int width, bool terminal = true)
      : columns(width),
        block([this](const std::string& text) { out += text; }, [this] { return columns; },
              terminal) {}

  std::vector<std::string> Rows() const {
    TerminalScreen screen(/*onlcr=*/true);
    screen.Feed(out);
    EXPECT_TRUE(screen.Unknown().empty());
    return screen.Rows();
  }

  std::string out;
  int columns;
  LiveBlock block;
};

const std::string kLabel = "keyboard A (1 of 3)";
// Wide characters: 13 columns in 17 bytes.
const std::string kChineseLabel =
    "\xE9\x94\xAE\xE7\x9B\x98 A\xEF\xBC\x88"
    "1/3\xEF\xBC\x89";

// One target's run as the reporter tells it: erase, write, verify, done;
// `middle` is written above the block half-way.
void PlayTarget(LiveBlock& block, const std::string& label, const std::string& middle = "") {
  for (int percent = 0; percent <= 100; percent += 5) {
    std::string state = percent == 0    ? "erasing\xE2\x80\xA6"
                        : percent < 55  ? "writing " + std::to_string((percent - 5) * 2) + " %"
                        : percent < 100 ? "verifying " + std::to_string((percent - 55) * 2) + " %"
                                        : "done";
    const std::string step = percent == 0    ? "erasing"
                             : percent < 55  ? "writing"
                             : percent < 100 ? "verifying"
                                             : "done";
    block.Update(LiveLine{
        label, percent, state,
        percent % 10 == 0 ? label + ": " + std::to_string(percent) + " % (" + step + ")" : ""});
    if (percent == 50 && !middle.empty()) block.Above(middle);
  }
  block.Close();
}

TEST(LiveBlockText, ColumnsAreTerminalCellsNotBytes) {
  struct Case {
    std::string text;
    int columns;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {kChineseLabel, 13},
      {"\xE2\x80\xA6", 1},  // an ellipsis
      {"e\xCC\x81", 1},     // e and a combining acute accent
      {"\xFF"
       "a",
       2},                      // a stray byte shows as one replacement cell
      {"\xF0\x9F\x98\x80", 2},  // an emoji
      {"a\tb", 2},              // control characters take none
  };
  for (const Case& c : cases) EXPECT_EQ(TextColumns(c.text), c.columns) << c.text;
}

TEST(LiveBlockText, FitCutsWholeCharactersAndSaysSo) {
  EXPECT_EQ(FitColumns("writing", 7), "writing");
  EXPECT_EQ(FitColumns("writing", 5), "writ\xE2\x80\xA6");
  // Two columns a character: a cut never leaves half of one.
  EXPECT_EQ(FitColumns("\xE9\x94\xAE\xE7\x9B\x98\xE9\x94\xAE", 4), "\xE9\x94\xAE\xE2\x80\xA6");
  EXPECT_EQ(FitColumns("\xE9\x94\xAE\xE7\x9B\x98\xE9\x94\xAE", 5),
            "\xE9\x94\xAE\xE7\x9B\x98\xE2\x80\xA6");
  EXPECT_EQ(FitColumns("writing", 0), "");
}

TEST(LiveBlockLayout, ShrinksTheBarThenLeavesOutWhatMattersLeast) {
  struct Case {
    int columns;
    std::string label;
    std::string expected;  // "": too narrow for a redrawn line
  } cases[] = {
      {100, kLabel, kLabel + "  [" + std::string(30, '#') + "] 100 %  verifying 100 %"},
      {60, kLabel, kLabel + "  [" + std::string(13, '#') + "] 100 %  verifying 100 %"},
      {50, kLabel, kLabel + "  100 %  verifying 100 %"},
      {40, kLabel, kLabel + "  verifying 100 %"},
      {32, kLabel, kLabel + "  verifying\xE2\x80\xA6"},
      {25, kLabel, ""},
      // Counted in columns, the Chinese label leaves room for the percent
      // at 40 (counted in bytes it would not).
      {40, kChineseLabel, kChineseLabel + "  100 %  verifying 100 %"},
      {16, kChineseLabel, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string line =
        LiveBlock::Layout(LiveLine{c.label, 100, "verifying 100 %", ""}, c.columns);
    EXPECT_EQ(line, c.expected);
    EXPECT_LT(TerminalScreen::Columns(line), c.columns);
  }
}

// A run of two targets with a line written above each half-way: what stays
// is that line, then the target's final line, each on its own row.
TEST(LiveBlock, ARunLeavesEachLineWholeAndWithinTheWidth) {
  for (int columns : {40, 100}) {
    for (const std::string& label : {kLabel, kChineseLabel}) {
      SCOPED_TRACE(std::to_string(columns) + " " + label);
      Captured c(columns);
      PlayTarget(c.block, label, "[1.000 s] writing took 1.000 s");
      PlayTarget(c.block, "dongle (3 of 3)", "Status: still going");
      // Each final line keeps the shape its widest state ("verifying 90 %") gave it.
      const int widest = TextColumns("verifying 90 %");
      const std::vector<std::string> expected{
          "[1.000 s] writing took 1.000 s",
          LiveBlock::Layout(LiveLine{label, 100, "done", ""}, columns, widest),
          "Status: still going",
          LiveBlock::Layout(LiveLine{"dongle (3 of 3)", 100, "done", ""}, columns, widest),
      };
      EXPECT_EQ(c.Rows(), expected);
      for (const std::string& row : c.Rows())
        EXPECT_LT(TerminalScreen::Columns(row), columns) << row;
    }
  }
}

TEST(LiveBlock, AboveOverALongerLineLeavesNothingOfIt) {
  Captured c(100);
  c.block.Update(LiveLine{kLabel, 60, "failed while verifying", ""});
  c.block.Update(LiveLine{kLabel, 60, "done", ""});
  c.block.Above("Status: Upgrade failed");
  c.block.Close();
  EXPECT_EQ(c.Rows(),
            (std::vector<std::string>{"Status: Upgrade failed",
                                      LiveBlock::Layout(LiveLine{kLabel, 60, "done", ""}, 100)}));

  // A block of two lines that shrinks to one: the second goes too.
  Captured two(100);
  two.block.Update({LiveLine{"a", 10, "writing 10 %", ""}, LiveLine{"b", 20, "writing 20 %", ""}});
  two.block.Above("error: something");
  two.block.Update(LiveLine{"a", 30, "writing 30 %", ""});
  two.block.Close();
  EXPECT_EQ(two.Rows(), (std::vector<std::string>{
                            "error: something",
                            LiveBlock::Layout(LiveLine{"a", 30, "writing 30 %", ""}, 100)}));
}

TEST(LiveBlock, AnotherStreamWritesAboveTheBlock) {
  Captured c(100);
  std::string other;
  c.block.Update(LiveLine{kLabel, 10, "writing 10 %", ""});
  c.block.Above("[0.5 s] verbose", [&](const std::string& text) {
    other += text;
    c.out += text;  // the same terminal
  });
  EXPECT_EQ(other, "[0.5 s] verbose\n");
  c.block.Close();
  EXPECT_EQ(c.Rows(), (std::vector<std::string>{
                          "[0.5 s] verbose",
                          LiveBlock::Layout(LiveLine{kLabel, 10, "writing 10 %", ""}, 100)}));
}

// A line does not change shape each time its state's width does: at 40
// columns the percent, once left out for a wide state, stays out.
TEST(LiveBlock, ALineKeepsItsShapeAsItsStateNarrows) {
  Captured c(40);
  c.block.Update(LiveLine{kLabel, 50, "writing 93 %", ""});
  c.block.Update(LiveLine{kLabel, 99, "finishing\xE2\x80\xA6", ""});
  c.block.Close();
  EXPECT_EQ(c.Rows(), std::vector<std::string>{kLabel + "  finishing\xE2\x80\xA6"});
  // On its own the narrower state would have had room for it.
  EXPECT_EQ(LiveBlock::Layout(LiveLine{kLabel, 99, "finishing\xE2\x80\xA6", ""}, 40),
            kLabel + "   99 %  finishing\xE2\x80\xA6");
}

TEST(LiveBlock, FollowsAResizedTerminal) {
  Captured c(100);
  const LiveLine line{kLabel, 40, "writing 20 %", ""};
  c.block.Update(line);
  c.columns = 40;
  c.block.Update(line);  // the same line, drawn again for the new width
  c.block.Close();
  EXPECT_EQ(c.Rows(), std::vector<std::string>{LiveBlock::Layout(line, 40)});
}

// Too narrow for even the minimal line, or no terminal at all: a plain line
// per change, never a carriage return or a control sequence.
TEST(LiveBlock, WithoutRoomOrTerminalEachChangeIsALine) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    Captured c(terminal ? 20 : 100, terminal);
    PlayTarget(c.block, kLabel, "Status: half-way");
    EXPECT_EQ(c.out.find_first_of("\r\x1b"), std::string::npos);
    std::vector<std::string> expected;
    for (int percent = 0; percent <= 100; percent += 10) {
      const std::string step = percent == 0    ? "erasing"
                               : percent < 55  ? "writing"
                               : percent < 100 ? "verifying"
                                               : "done";
      expected.push_back(kLabel + ": " + std::to_string(percent) + " % (" + step + ")");
      if (percent == 50) expected.push_back("Status: half-way");
    }
    EXPECT_EQ(c.Rows(), expected);
  }

  // Narrowed in the middle: the line drawn stays, the changes follow below.
  Captured c(100);
  c.block.Update(LiveLine{kLabel, 10, "writing 10 %", kLabel + ": 10 % (writing)"});
  c.columns = 20;
  c.block.Update(LiveLine{kLabel, 20, "writing 30 %", kLabel + ": 20 % (writing)"});
  c.block.Update(LiveLine{kLabel, 25, "writing 40 %", kLabel + ": 20 % (writing)"});  // no change
  c.block.Close();
  EXPECT_EQ(c.Rows(), (std::vector<std::string>{
                          LiveBlock::Layout(LiveLine{kLabel, 10, "writing 10 %", ""}, 100),
                          kLabel + ": 20 % (writing)"}));
}

TEST(LiveBlock, AnUnmeasuredTerminalIsTakenAsEightyColumns) {
  Captured c(0);
  const LiveLine line{kLabel, 100, "done", ""};
  c.block.Update(line);
  c.block.Close();
  EXPECT_EQ(c.Rows(),
            std::vector<std::string>{LiveBlock::Layout(line, LiveBlock::kDefaultColumns)});
  EXPECT_NE(c.Rows()[0].find("[" + std::string(30, '#') + "] 100 %  done"), std::string::npos);
}

}  // namespace
