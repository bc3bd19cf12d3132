/*
 * Runs CheckUpstreamURL over two tables, one of addresses it must accept and one it must refuse.
 * Accepted entries are compared with the exact normalized text, refused ones with a piece of the
 * error message, so each refusal must come from the expected check.
 */
#include "internal/inference/upstream_url.h"

#include <gtest/gtest.h>

namespace tw::inference {
namespace {

TEST(UpstreamURLTest, AcceptedAddressesLoseTheirTrailingSlashes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The scheme keeps its letter case, an inner path survives while both slashes after it go, and
  // 65535 is the highest port allowed.
  const Case cases[] = {
      {"http://localhost:11434", "http://localhost:11434"},
      {"http://gpu-box:11434/", "http://gpu-box:11434"},
      {"HTTPS://vllm.example.net", "HTTPS://vllm.example.net"},
      {"https://10.0.0.7:8443/prefix//", "https://10.0.0.7:8443/prefix"},
      {"http://[::1]:8000", "http://[::1]:8000"},
      {"http://[fe80::1]", "http://[fe80::1]"},
      {"http://host:65535", "http://host:65535"},
  };
  for (const auto& c : cases) {
    auto checked = CheckUpstreamURL(c.in);
    ASSERT_TRUE(checked) << c.in << ": " << checked.error().message();
    EXPECT_EQ(*checked, c.out);
  }
}

TEST(UpstreamURLTest, RefusedAddressesSayWhatIsWrong) {
  struct Case {
    const char* in;
    const char* why;
  };
  const Case cases[] = {
      {"", "expected http:// or https://"},
      {"localhost:11434", "expected http:// or https://"},
      {"ftp://host", "expected http:// or https://"},
      {"http://", "the host is missing"},
      {"http:///path", "the host is missing"},
      {"http://:8000", "the host is missing"},
      {"http://host:", "the port is empty"},
      {"http://host:0", "from 1 to 65535"},
      {"http://host:65536", "from 1 to 65535"},
      {"http://host:80a", "from 1 to 65535"},
      {"http://[::1", "unclosed '['"},
      {"http://[::1]x", "unexpected text"},
      {"http://host/a?b=c", "query or fragment"},
      {"http://host/#x", "query or fragment"},
      {"http://host name", "white space"},
      {"http://host\n", "white space"},
  };
  for (const auto& c : cases) {
    auto checked = CheckUpstreamURL(c.in);
    // Stops the test here, because error() is read next and a successful result has none.
    ASSERT_FALSE(checked) << c.in;
    // `why` is only part of the message, so the remaining wording can change without breaking the
    // test.
    EXPECT_NE(checked.error().message().find(c.why), std::string::npos)
        << c.in << ": " << checked.error().message();
  }
}

}  // namespace
}  // namespace tw::inference
