// What a terminal shows after a program's output, as far as the command
// line's output needs one: text in columns (wide CJK characters take two),
// carriage return, line feed, erase in line (ESC [ K, ESC [ 2 K), cursor
// up (ESC [ n A) and colours (ESC [ n m, listed in Colours(); the text's
// cells keep no colour). Rows do not wrap: a line drawn wider than the
// terminal stays one row, so that a test sees it. Any other control
// sequence is listed in Unknown().
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kez::test {

class TerminalScreen {
 public:
  // `onlcr`: a line feed also returns the carriage, as a terminal's output
  // processing does by default (text written to a pseudo-terminal's slave
  // arrives with it done; text captured before it does not).
  explicit TerminalScreen(bool onlcr = false) : onlcr_(onlcr) {}

  void Feed(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const unsigned char c = static_cast<unsigned char>(bytes[at]);
      if (c == '\x1b') {
        at = Escape(bytes, at);
      } else if (c == '\r') {
        col_ = 0;
        ++at;
      } else if (c == '\n') {
        ++row_;
        if (onlcr_) col_ = 0;
        ++at;
      } else if (c < 0x20 || c == 0x7F) {
        ++at;  // bells, backspaces: none are written
      } else {
        std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        length = std::min(length, bytes.size() - at);
        Put(std::string(bytes.substr(at, length)));
        at += length;
      }
    }
  }

  // Each row as it shows, trailing blanks left out.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const auto& cells : rows_) {
      std::string text;
      for (const auto& cell : cells) text += cell.empty() ? " " : cell == kWideTail ? "" : cell;
      text.erase(text.find_last_not_of(' ') + 1);
      rows.push_back(text);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  // The columns the row's text takes.
  static int Columns(std::string_view utf8) {
    int columns = 0;
    for (std::size_t at = 0; at < utf8.size();) {
      const unsigned char c = static_cast<unsigned char>(utf8[at]);
      const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      columns += Width(utf8.substr(at, length));
      at += length;
    }
    return columns;
  }

  const std::vector<std::string>& Unknown() const { return unknown_; }
  // The parameters of every colour sequence, in order ("32", "0").
  const std::vector<std::string>& Colours() const { return colours_; }

 private:
  static constexpr const char* kWideTail = "\x01";  // the second column of a wide character

  static char32_t Code(std::string_view c) {
    const auto b = [&](std::size_t i) {
      return static_cast<char32_t>(static_cast<unsigned char>(c[i]));
    };
    switch (c.size()) {
      case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      case 4:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      default: return b(0);
    }
  }
  static int Width(std::string_view c) {
    const char32_t u = Code(c);
    if (u >= 0x300 && u <= 0x36F) return 0;
    const bool wide = (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF && u != 0x303F) ||
                      (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) ||
                      (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
                      (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x20000 && u <= 0x3FFFD);
    return wide ? 2 : 1;
  }

  std::vector<std::string>& Row() {
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    return rows_[row_];
  }

  void Put(const std::string& c) {
    const int width = Width(c);
    std::vector<std::string>& cells = Row();
    if (width == 0) {
      if (col_ > 0 && col_ <= cells.size()) cells[col_ - 1] += c;
      return;
    }
    if (cells.size() < col_ + width) cells.resize(col_ + width);
    cells[col_] = c;
    if (width == 2) cells[col_ + 1] = kWideTail;
    col_ += width;
  }

  std::size_t Escape(std::string_view bytes, std::size_t at) {
    if (at + 1 >= bytes.size() || bytes[at + 1] != '[') {
      unknown_.push_back(std::string(bytes.substr(at, 2)));
      return at + 2;
    }
    std::size_t end = at + 2;
    while (end < bytes.size() && (bytes[end] == ';' || (bytes[end] >= '0' && bytes[end] <= '9')))
      ++end;
    if (end >= bytes.size()) return end;
    const std::string params(bytes.substr(at + 2, end - at - 2));
    const char final = bytes[end];
    const int n = params.empty() ? 0 : std::stoi(params);
    std::vector<std::string>& cells = Row();
    if (final == 'K' && n == 0) {
      if (cells.size() > col_) cells.resize(col_);
    } else if (final == 'K' && n == 2) {
      cells.clear();
    } else if (final == 'm') {
      colours_.push_back(params);
    } else if (final == 'A') {
      const std::size_t up = n == 0 ? 1 : static_cast<std::size_t>(n);
      row_ = row_ > up ? row_ - up : 0;
    } else {
      unknown_.push_back(std::string(bytes.substr(at, end + 1 - at)));
    }
    return end + 1;
  }

  bool onlcr_;
  std::vector<std::vector<std::string>> rows_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
  std::vector<std::string> unknown_;
  std::vector<std::string> colours_;
};

}  // namespace kez::test
