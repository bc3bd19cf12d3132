#pragma once
// Golden texts shared by more than one test, kept once under tests/testdata/.

#include <string>
#include <string_view>

namespace tw::testing {

// The content of tests/testdata/<name>; a file that cannot be read fails the calling test and
// gives "".
std::string TestData(std::string_view name);

// `text` with every occurrence of `from` replaced by `to` (placeholders such as "@ID@").
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace tw::testing
