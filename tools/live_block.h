// The live part of a run's output on a terminal: the line(s) saying what
// each target does now, redrawn in place and fitted to the terminal's width,
// with every other line (verbose, status, warnings, errors) written above
// them. Where lines cannot be redrawn (not a terminal, or one too narrow for
// even a minimal line) each change is a plain line of its own instead.
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kez::cli {

// The terminal columns UTF-8 `text` takes: two for each wide (CJK) character,
// none for combining marks and control characters, one for anything else
// (also for each byte that is not valid UTF-8).
int TextColumns(std::string_view text);

// The longest start of `text` that takes at most `columns` columns, ended
// with an ellipsis when something was cut; whole characters only.
std::string FitColumns(std::string_view text, int columns);

// `text` on lines of at most `columns` columns, each begun with `indent` and
// ended with a line end, broken between words (a word longer than a line is
// left whole).
std::string WrapWords(const std::string& text, int columns, const std::string& indent);

struct LiveLine {
  std::string label;  // what the line is about, e.g. "keyboard A (1 of 3)"
  int percent = -1;   // the bar's fill, 0..100; below 0: no bar
  std::string state;  // what it does now, after the bar
  // What a plain line says where the line cannot be redrawn; printed once
  // each time it changes; empty: nothing worth a line yet.
  std::string plain;
};

class LiveBlock {
 public:
  using Writer = std::function<void(const std::string&)>;

  // The terminal's width when it cannot be measured.
  static constexpr int kDefaultColumns = 80;

  // `write` puts text on the block's stream; `columns` measures that
  // stream's terminal now (0 or less: unknown), asked before each redraw so
  // that a resized window is followed; `redraw`: the stream is a terminal
  // that takes carriage returns and the erase-to-end-of-line control.
  LiveBlock(Writer write, std::function<int()> columns, bool redraw);

  // Shows `lines` in place of the block's lines before (one per target).
  void Update(const std::vector<LiveLine>& lines);
  void Update(const LiveLine& line) { Update(std::vector<LiveLine>{line}); }

  // Writes `text` (whole lines; an unended last line is ended) above the
  // block and draws the block again below it. `to` writes it when it goes
  // to another stream of the same terminal (stderr beside stdout).
  void Above(const std::string& text, const Writer& to = {});

  // Ends the block: its lines stay as last drawn, and the next Update
  // starts a new block below them.
  void Close();

  // Ends the block and takes its lines off the screen: what comes next is
  // written where its first line was.
  void Withdraw();

  // Whether lines of the block are on the screen now.
  bool Open() const { return !drawn_.empty(); }

  // How `line` is drawn in `columns` (the whole width of the terminal), or
  // "" when it does not fit even in its minimal form; laid out as if its
  // state took at least `stateColumns`. Exposed for the tests.
  static std::string Layout(const LiveLine& line, int columns, int stateColumns = 0);

 private:
  int Columns() const;
  std::string Erase() const;  // back to the block's first row, its rows cleared
  void Draw(const std::vector<std::string>& rows, int columns);
  void PrintPlain();

  Writer write_;
  std::function<int()> columns_;
  bool redraw_;
  std::vector<LiveLine> lines_;  // the block's lines as last given
  // Per line: the widest state it had in this block. Laid out for that, a
  // line keeps its shape while its state's width changes (9 % to 10 %).
  std::vector<int> stateColumns_;
  std::vector<std::string> lastPlain_;  // per line: the plain text last printed
  std::vector<std::string> drawn_;      // the rows on the screen now
  int drawnColumns_ = 0;                // the width they were laid out for
};

}  // namespace kez::cli
