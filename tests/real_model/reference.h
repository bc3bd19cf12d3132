#pragma once
// Reading the reference figures of tests/testdata/reference (JSON written by make_reference.py).

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/testdata.h"

namespace tw::testing {

// tests/testdata/reference/<name>, parsed; a file that is missing or not an object throws, which
// fails the calling test.
inline boost::json::object Reference(std::string_view name) {
  return boost::json::parse(TestData("reference/" + std::string(name))).as_object();
}

inline std::vector<int32_t> Ids(const boost::json::value& v) {
  std::vector<int32_t> out;
  for (const auto& x : v.as_array()) out.push_back(static_cast<int32_t>(x.to_number<int64_t>()));
  return out;
}

inline std::vector<double> Numbers(const boost::json::value& v) {
  std::vector<double> out;
  for (const auto& x : v.as_array()) out.push_back(x.to_number<double>());
  return out;
}

}  // namespace tw::testing
