/*
 * Draws a small block of status lines on a terminal and redraws it in place, or prints plain lines
 * where that cannot work. Update lays out each line for the measured width and Draw replaces the
 * rows on the screen; Above, Close and Withdraw start from those same rows. The shared state is
 * drawn_: it must match what is on the screen, with the cursor on its last row, because Erase
 * counts its rows to find the way back up. All widths are counted in terminal columns, not bytes.
 */
#include "live_block.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "utf8_text.h"

namespace kez::cli {

namespace {

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};

bool In(const Range* ranges, std::size_t count, char32_t code) {
  return std::any_of(ranges, ranges + count,
                     [code](const Range& r) { return code >= r.first && code <= r.last; });
}

// East Asian wide and fullwidth characters (Hangul, CJK, kana, fullwidth
// forms) and the emoji terminals draw two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and invisible format characters: drawn on the cell before.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

// An invalid byte counts as one column; control characters count as none, which covers 0x00 to
// 0x1F and 0x7F to 0x9F.
int CharColumns(const iap::Utf8Char& d) {
  if (!d.valid) return 1;
  if (d.code < 0x20 || (d.code >= 0x7F && d.code < 0xA0)) return 0;
  if (In(kZero, std::size(kZero), d.code)) return 0;
  if (In(kWide, std::size(kWide), d.code)) return 2;
  return 1;
}

// U+2026 in UTF-8: three bytes but one column, the one FitColumns keeps free for it.
constexpr const char* kEllipsis = "\xE2\x80\xA6";
constexpr int kFullBar = 30;
constexpr int kShortestBar = 10;
// Less room than this for the state is no line worth redrawing.
constexpr int kShortestState = 8;

// Five columns for every value ("  9 %", "100 %"), which is the 5 in Layout's sums; a varying
// width would make the bar jump.
std::string Percent(int percent) {
  char text[8];
  std::snprintf(text, sizeof text, "%3d %%", std::clamp(percent, 0, 100));
  return text;
}

}  // namespace

int TextColumns(std::string_view text) {
  int columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    const iap::Utf8Char d = iap::DecodeUtf8(text, at);
    columns += CharColumns(d);
    at += d.length;
  }
  return columns;
}

// A wide character that would cross the limit is dropped whole, so the result can be a column
// short: three wide characters fitted to 4 columns keep one and the ellipsis, 3 columns in all.
std::string FitColumns(std::string_view text, int columns) {
  if (TextColumns(text) <= columns) return std::string(text);
  if (columns <= 0) return "";
  std::string kept;
  int used = 0;
  for (std::size_t at = 0; at < text.size();) {
    const iap::Utf8Char d = iap::DecodeUtf8(text, at);
    const int width = CharColumns(d);
    if (used + width > columns - 1) break;  // one column for the ellipsis
    kept.append(text.substr(at, d.length));
    used += width;
    at += d.length;
  }
  return kept + kEllipsis;
}

LiveBlock::LiveBlock(Writer write, std::function<int()> columns, bool redraw)
    : write_(std::move(write)), columns_(std::move(columns)), redraw_(redraw) {}

std::string LiveBlock::Layout(const LiveLine& line, int columns, int stateColumns) {
  // The last column stays free: a line that fills it makes some terminals
  // wrap at once, and the carriage return would then miss its start.
  const int room = columns - 1;
  const int label = TextColumns(line.label);
  const int state = std::max(TextColumns(line.state), stateColumns);
  const std::string tail = line.state.empty() ? "" : "  " + line.state;
  // Room is kept for the widest state even when the present one is shorter; the 2 is the gap
  // before it.
  const int tailColumns = state == 0 ? 0 : 2 + state;
  // The sum is label, two spaces, two brackets, a space, the percent and the tail. With a label of
  // 20 and a state of 10 columns, a width of 80 leaves 37, so the bar is the full 30; a width of
  // 60 leaves 17; a width of 50 leaves 7, too short for a bar, and only the percent is shown.
  if (line.percent >= 0) {
    // Shrink the bar first, then leave it out.
    const int bar = std::min(kFullBar, room - (label + 2 + 2 + 1 + 5 + tailColumns));
    if (bar >= kShortestBar) {
      const int filled = std::clamp(line.percent, 0, 100) * bar / 100;
      return line.label + "  [" + std::string(static_cast<std::size_t>(filled), '#') +
             std::string(static_cast<std::size_t>(bar - filled), '.') + "] " +
             Percent(line.percent) + tail;
    }
    if (label + 2 + 5 + tailColumns <= room)
      return line.label + "  " + Percent(line.percent) + tail;
  }
  // Then the overall percent: what it does now says more.
  if (label + tailColumns <= room) return line.label + tail;
  // Gives up the reserved width and tries the state as it is now, before cutting it.
  if (!line.state.empty() && TextColumns(tail) <= room - label) return line.label + tail;
  if (!line.state.empty() && room - label - 2 >= kShortestState) {
    return line.label + "  " + FitColumns(line.state, room - label - 2);
  }
  return "";
}

int LiveBlock::Columns() const {
  const int measured = columns_ ? columns_() : 0;
  return measured > 0 ? measured : kDefaultColumns;
}

// The carriage return goes to column 0, then each further row is reached by one step up: three
// rows take two steps. This relies on Draw ending without a line end.
std::string LiveBlock::Erase() const {
  std::string text = "\r\x1b[K";
  for (std::size_t row = 1; row < drawn_.size(); ++row) text += "\x1b[A\x1b[K";
  return text;
}

void LiveBlock::Draw(const std::vector<std::string>& rows, int columns) {
  std::string text = Open() ? Erase() : std::string();
  // Line ends go between rows only, so the cursor stays on the last row as Erase expects. Erasing
  // and drawing go out in one write.
  for (std::size_t i = 0; i < rows.size(); ++i) text += (i > 0 ? "\n" : "") + rows[i];
  write_(text);
  drawn_ = rows;
  drawnColumns_ = columns;
}

void LiveBlock::PrintPlain() {
  // New entries start empty, so a line's first non-empty plain text is printed.
  lastPlain_.resize(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].plain.empty() || lines_[i].plain == lastPlain_[i]) continue;
    lastPlain_[i] = lines_[i].plain;
    write_(lines_[i].plain + "\n");
  }
}

void LiveBlock::Update(const std::vector<LiveLine>& lines) {
  lines_ = lines;
  if (!redraw_) {
    PrintPlain();
    return;
  }
  const int columns = Columns();
  stateColumns_.resize(lines_.size());
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // The reserved width only grows until the block ends.
    stateColumns_[i] = std::max(stateColumns_[i], TextColumns(lines_[i].state));
    rows.push_back(Layout(lines_[i], columns, stateColumns_[i]));
    // One row that does not fit sends the whole block to plain lines; rows drawn before it in this
    // loop are never written.
    if (rows.back().empty()) {
      // Too narrow to redraw: what stands stays, and each change gets a
      // line of its own below it.
      if (Open()) write_("\n");
      drawn_.clear();
      PrintPlain();
      return;
    }
  }
  // The width is compared too, since a resized terminal needs a fresh drawing even when the rows
  // come out the same.
  if (rows == drawn_ && columns == drawnColumns_) return;
  Draw(rows, columns);
}

void LiveBlock::Above(const std::string& text, const Writer& to) {
  std::string whole = text;
  if (!whole.empty() && whole.back() != '\n') whole += '\n';
  const Writer& out = to ? to : write_;
  if (!Open()) {
    out(whole);
    return;
  }
  write_(Erase());
  // Must come before Update: with drawn_ still set, Update would see unchanged rows and draw
  // nothing, or Draw would erase the text just written.
  drawn_.clear();
  out(whole);
  Update(std::vector<LiveLine>(lines_));
}

void LiveBlock::Withdraw() {
  if (Open()) write_(Erase());
  drawn_.clear();
  lines_.clear();
  stateColumns_.clear();
  // Forgetting the plain texts lets the next block print the same text again.
  lastPlain_.clear();
}

void LiveBlock::Close() {
  if (Open()) write_("\n");
  drawn_.clear();
  lines_.clear();
  stateColumns_.clear();
  lastPlain_.clear();
}

// Runs of spaces count as one break, and text without words gives an empty string. With 10 columns
// and an indent of two spaces, "aa bbbb cccc" becomes "  aa bbbb" (9 columns) and "  cccc".
std::string WrapWords(const std::string& text, int columns, const std::string& indent) {
  std::string out;
  std::string line = indent;
  bool empty = true;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!empty && TextColumns(line) + 1 + TextColumns(word) > columns) {
      out += line + "\n";
      line = indent;
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  if (!empty) out += line + "\n";
  return out;
}

}  // namespace kez::cli
