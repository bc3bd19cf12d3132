/*
 * Loads golden texts from TW_TESTDATA_DIR and fills in their placeholders.
 */
#include "tests/support/testdata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tw::testing {

std::string TestData(std::string_view name) {
  const std::string path = std::string(TW_TESTDATA_DIR) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` matches everywhere, so the loop would never end.
  if (from.empty()) return text;
  // Resumes after the inserted text, so "a" to "aa" turns "aba" into "aabaa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace tw::testing
