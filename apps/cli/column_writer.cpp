/*
 * Lays out tab-separated text in aligned columns. Flush() takes the buffered text through Render()
 * to Format(), which splits it into lines and cells, and a Formatter then turns these into padded
 * output. A column is sized per block, meaning a run of neighbouring lines that all have a
 * tab-terminated cell there, so separate blocks can have different widths. The cells only point
 * into the source text, which must stay unchanged until the formatting is done.
 */
#include "apps/cli/column_writer.h"

#include <algorithm>
#include <vector>

namespace tw::cli {
namespace {

// The text is a view into the string given to Format() and owns nothing.
struct Cell {
  std::string_view text;
  size_t width = 0;  // in UTF-8 characters
};

using Line = std::vector<Cell>;

size_t utf8Width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // count every byte that does not continue a sequence
  }
  return n;
}

class Formatter {
 public:
  Formatter(const std::vector<Line>& lines, bool endsWithNewline, int minWidth, int padding,
            char padChar)
      : lines_(lines),
        endsWithNewline_(endsWithNewline),
        minWidth_(minWidth),
        padding_(padding),
        padChar_(padChar) {}

  // Moves the result out, so a Formatter is good for one run.
  std::string Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lays out lines [line0, line1) given the widths of the enclosing columns.
  void format(size_t line0, size_t line1) {
    // The number of enclosing widths is also the index of the column being laid out: 0 at the top
    // level, 1 inside a block of the first column, and so on.
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      // A line of three cells has tab-terminated cells in columns 0 and 1 only. With the lines
      // "x\ty", "plain" and "long\tz", the middle one has none, so the first and third form
      // separate blocks with their own widths.
      if (column + 1 >= lines_[cur].size()) continue;  // no tab-terminated cell in this column
      // A column block starts here: write the lines before it, then size the block.
      writeLines(line0, cur);
      line0 = cur;
      size_t width = static_cast<size_t>(std::max(minWidth_, 0));
      for (; cur < line1; ++cur) {
        if (column + 1 >= lines_[cur].size()) break;
        // The widest cell plus the padding sets the width, with the minimum as the floor: cells of
        // 4 and 7 characters with a padding of 2 give 9.
        width = std::max(width, lines_[cur][column].width + static_cast<size_t>(padding_));
      }
      widths_.push_back(width);
      // Handles the next column within this block only. The width is pushed before the call and
      // popped after it, so that the lines inside are written with it and later blocks are not.
      format(line0, cur);
      widths_.pop_back();
      // `cur` (if any) ends the block and has no cell in this column, so the loop's increment
      // may pass it.
      line0 = cur;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        // The last cell of a line is never padded, nor is one beyond the known widths. The
        // std::min keeps the unsigned subtraction from wrapping when a cell is wider than its
        // column.
        if (j + 1 < line.size() && j < widths_.size()) {
          out_.append(widths_[j] - std::min(widths_[j], line[j].width), padChar_);
        }
      }
      // Lines are separated by newlines, and the last gets one only if the input ended with one.
      if (i + 1 < lines_.size() || endsWithNewline_) out_.push_back('\n');
    }
  }

  const std::vector<Line>& lines_;
  bool endsWithNewline_;
  int minWidth_;
  int padding_;
  char padChar_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

ColumnWriter::ColumnWriter(std::FILE* out, int minWidth, int padding, char padChar)
    : out_(out), minWidth_(minWidth), padding_(padding), padChar_(padChar) {}

std::string ColumnWriter::Format(std::string_view text, int minWidth, int padding, char padChar) {
  if (text.empty()) return "";
  std::vector<Line> lines;
  bool endsWithNewline = text.back() == '\n';
  // The final newline is removed before splitting, since it would otherwise produce an extra empty
  // line; Formatter puts it back.
  if (endsWithNewline) text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view row = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    Line line;
    size_t cs = 0;
    while (true) {
      size_t tab = row.find('\t', cs);
      // With npos as the length, substr takes the rest of the row. A row that ends in a tab gets
      // an empty last cell, which makes the cell before it tab-terminated.
      std::string_view cell = row.substr(cs, tab == std::string_view::npos ? tab : tab - cs);
      line.push_back(Cell{cell, utf8Width(cell)});
      if (tab == std::string_view::npos) break;
      cs = tab + 1;
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return Formatter(lines, endsWithNewline, minWidth, padding, padChar).Run();
}

std::string ColumnWriter::Render() const { return Format(buf_, minWidth_, padding_, padChar_); }

// The buffer is cleared before writing, so a failed write is not repeated by the next call. An
// empty buffer returns true without touching the stream. In the last line fflush stands first so
// that it runs even after a short write.
bool ColumnWriter::Flush() {
  std::string text = Render();
  buf_.clear();
  if (text.empty()) return true;
  bool ok = std::fwrite(text.data(), 1, text.size(), out_) == text.size();
  return std::fflush(out_) == 0 && ok;
}

}  // namespace tw::cli
