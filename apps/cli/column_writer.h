#pragma once
// ColumnWriter: the tab-stop text table writer of the client.
//
// Text is buffered until Flush. A row is a line of cells separated by '\t'; a cell that is
// followed by a tab belongs to a column, the text after the last tab of a line is its last cell
// and is written unpadded. A column is a run of consecutive lines that all have a tab-terminated
// cell in that position (a line with fewer cells, such as a line without any tab, ends the run);
// every cell of the column is padded with the pad character to the column width, which is the
// widest cell of the run (counted in UTF-8 characters) plus the padding, and at least the
// minimum width. For tables whose rows all have the same number of cells this is simply the
// widest cell of each column over the whole table plus the padding.
//
// The client's tables use the default settings: minimum width 0, padding 3, pad character ' '.
// Write everything, then Flush once after the last row so no row is printed before the table is
// complete.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tw::cli {

class ColumnWriter {
 public:
  // Writes to `out` (standard output by default) on Flush.
  explicit ColumnWriter(std::FILE* out = stdout, int minWidth = 0, int padding = 3,
                        char padChar = ' ');

  // Appends text to the table buffer.
  void Write(std::string_view text) { buf_.append(text); }

  // Appends fmt::format(f, args...) to the table buffer.
  template <class... Args>
  void Print(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(buf_), f, std::forward<Args>(args)...);
  }

  // Formats the buffered text, writes it to the output, and empties the buffer.
  // Returns false when writing failed.
  bool Flush();

  // The formatted form of the buffered text, without writing or clearing it.
  std::string Render() const;

  // Formats `text` with the given settings (what Flush would write).
  static std::string Format(std::string_view text, int minWidth = 0, int padding = 3,
                            char padChar = ' ');

 private:
  std::FILE* out_;
  int minWidth_;
  int padding_;
  char padChar_;
  std::string buf_;
};

}  // namespace tw::cli
