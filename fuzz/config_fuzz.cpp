// Fuzz target: the decoding of the server's configuration file (the JSON text between reading
// the file and applying the environment). Properties: decoding never throws or faults, whatever
// the text; a decoded configuration writes as JSON (as `tw config` prints it), and that text
// decodes again without error into the same values, whose text is stable from then on (the
// first pass may only respell invalid UTF-8, written as the escape \ufffd).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/config/config.h"

namespace {

// Decodes `text`, which must be a configuration this program wrote, and writes it again.
std::string rewritten(const std::string& text);

std::string written(const tw::config::Config& c) {
  tw::types::JsonWriter w(tw::types::JsonForm::kIndented);
  tw::config::Write(w, c);
  TW_FUZZ_CHECK_MSG(w.ok(), "a decoded configuration must write as JSON");
  return w.Finish();
}

std::string rewritten(const std::string& text) {
  auto parsed = tw::types::ParseJSON(text);
  TW_FUZZ_CHECK_MSG(parsed.has_value(), "the written configuration must parse: " + text);
  auto c = tw::config::DefaultConfig();
  tw::types::ReadErrors errs;
  tw::config::ReadValue(*parsed, *c, errs, "");
  TW_FUZZ_CHECK_MSG(errs.ok(), "the written configuration must decode: " + errs.first());
  return written(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tw::types::ParseJSON(text);
  if (!parsed) return 0;
  // Defaults first, as loading does; a field of the wrong kind keeps its default.
  auto first = tw::config::DefaultConfig();
  tw::types::ReadErrors errs;
  tw::config::ReadValue(*parsed, *first, errs, "");
  const std::string once = written(*first);

  const std::string twice = rewritten(once);
  TW_FUZZ_CHECK_MSG(*tw::types::ParseJSON(once) == *tw::types::ParseJSON(twice),
                    "configuration values changed through write and read:\n" + once + "\n" + twice);
  TW_FUZZ_CHECK_MSG(rewritten(twice) == twice, "configuration text is not stable:\n" + twice);
  return 0;
}
