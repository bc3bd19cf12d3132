/*
 * Checks the table layout through the static Format and the buffering through a real stream. The
 * layout cases compare whole output strings, so a wrong pad count, a lost newline or a padded last
 * cell fails them. The last test follows one writer from Write and Print through Flush to the text
 * in the file.
 */
#include "apps/cli/column_writer.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tw::cli {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(ColumnWriterTest, Layouts) {
  // Expected widths come from the widest cell plus 3. In the empty-cell case NAME gives 4 + 3 = 7
  // and TAG gives 3 + 3 = 6, so "x" is followed by 12 spaces and "z" by 13 before it.
  const Case cases[] = {
      {"widest cell plus three, last cell unpadded", "a\tbb\tc\nccc\td\te\n",
       "a     bb   c\n"
       "ccc   d    e\n"},
      {"empty cells are padded to the column width", "NAME\tTAG\tCAPS\nx\t\t\n\t\tz\n",
       "NAME   TAG   CAPS\n"
       "x" +
           std::string(12, ' ') + "\n" + std::string(13, ' ') + "z\n"},
      {"a very wide cell widens only its column", "k\t" + std::string(30, 'w') + "\tv\nkk\ty\tv\n",
       "k    " + std::string(30, 'w') +
           "   v\n"
           "kk   y" +
           std::string(32, ' ') + "v\n"},
      {"width counts characters, not bytes", "\u2022x\ty\nab\tz\n",
       "\u2022x   y\n"
       "ab   z\n"},
      {"a line without tabs ends the column block", "a\tb\nplain line\nlonger-cell\tc\n",
       "a   b\n"
       "plain line\n"
       "longer-cell   c\n"},
      {"no trailing newline keeps the last line open", "a\tb\ncc\td", "a    b\ncc   d"},
      {"only a header", "NAME\tTAG\n", "NAME   TAG\n"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColumnWriter::Format(c.in), c.want) << c.name;
  }
}

TEST(ColumnWriterTest, BuiltInModelTableColumnWidths) {
  // The client's offline model table: padded columns of 20, 9, 11, 11, 15 and 11 characters.
  std::string in =
      "NAME\tTAG\tBACKEND\tSIZE\tQUANTIZATION\tVRAM REQ\tCAPABILITIES\n"
      "tarnwick-llama3\tlatest\tllamacpp\t4.38 GB\tQ4_K_M\t5600 MB\tgeneral,coding,fast\n"
      "tarnwick-coder\t34b-v1\tllamacpp\t18.16 GB\tQ5_K_M\t22000 MB\tcoding,reasoning\n"
      "tarnwick-reasoner\tr1\tllamacpp\t8.57 GB\tQ4_K_S\t10500 MB\treasoning,math\n"
      "tarnwick-vision\tv1\tllamacpp\t4.00 GB\tQ4_K_M\t5200 MB\tvision,general\n";
  std::string out = ColumnWriter::Format(in);
  // Only the header line is compared, yet its gaps depend on the rows below: "tarnwick-reasoner"
  // has 17 characters, which makes the first column 20 wide.
  std::string first = out.substr(0, out.find('\n'));
  EXPECT_EQ(first,
            "NAME                TAG      BACKEND    SIZE       QUANTIZATION   VRAM REQ   "
            "CAPABILITIES");
}

TEST(ColumnWriterTest, FlushWritesOnceAndClears) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ColumnWriter w(f);
  w.Write("a\tb\n");
  w.Print("{}\t{}\n", "long", 7);
  EXPECT_EQ(std::ftell(f), 0) << "nothing is written before Flush";
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.Render(), "");
  // A stream that was written must be repositioned before it is read, and the read has to start at
  // the first byte.
  std::rewind(f);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof(buf), f);
  EXPECT_EQ(std::string(buf, n), "a      b\nlong   7\n");
  std::fclose(f);
}

}  // namespace
}  // namespace tw::cli
