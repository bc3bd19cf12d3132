// Fuzz target: the model store's loading of its catalogue file (manifests.json), the file a
// crash, a full disk or a hand edit may leave in any state. The input is the file's content.
//
// Each run lays the file in the process's scratch model directory, opens a store on it, saves the
// catalogue it loaded and opens a second store on the saved file. Properties: opening never
// fails or faults on any content; the four built-in models are always there; the catalogue a
// store loaded saves, and the saved file loads back into the same entries.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "internal/storage/builtin_models.h"
#include "internal/storage/model_store.h"
#include "pkg/types/json_records.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratchDir() {
  static const fs::path dir = tw::fuzz::MakeScratchDir("catalogue");
  return dir;
}

void clearDir(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

void writeFile(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  TW_FUZZ_CHECK(fd >= 0);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    TW_FUZZ_CHECK(n > 0);
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUTF8(std::string_view s) {
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;  // continuation bytes
    if (c < 0x80) {
      n = 0;
    } else if ((c >> 5) == 0x6) {
      n = 1;
    } else if ((c >> 4) == 0xE) {
      n = 2;
    } else if ((c >> 3) == 0x1E) {
      n = 3;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The store's entries as JSON values, in a canonical order. Values, not texts: the first save
// may respell a string (invalid UTF-8 inside text is written as the escape \ufffd and reads back
// as that character).
//
// Entries whose name is not UTF-8 are left out, and so are names holding U+FFFD (what a save
// makes of them): JSON text cannot carry such a name, so a save respells it, and two names that
// differ only in those bytes load back as one entry. The loader accepts such names today; the
// property covers every entry whose name can survive a save.
std::vector<boost::json::value> entries(const tw::storage::ModelStore& store) {
  std::vector<std::string> texts;
  for (const auto& m : store.ListModels()) {
    if (!validUTF8(m->Name) || m->Name.find("\xEF\xBF\xBD") != std::string::npos) continue;
    auto text = tw::types::ToJSON(*m, tw::types::JsonForm::kCompact);
    TW_FUZZ_CHECK_MSG(text.has_value(), "a loaded entry must write as JSON");
    texts.push_back(std::move(*text));
  }
  std::vector<boost::json::value> values;
  for (const auto& t : texts) values.push_back(*tw::types::ParseJSON(t));
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    return boost::json::serialize(a) < boost::json::serialize(b);
  });
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratchDir();
  clearDir(dir);
  writeFile(dir / tw::storage::kManifestFileName,
            std::string_view(reinterpret_cast<const char*>(data), size));

  auto first = tw::storage::NewModelStore(dir.string());
  TW_FUZZ_CHECK_MSG(first.has_value(), "opening a store must not fail on the file's content");
  for (const auto& builtin : tw::storage::BuiltinModels(tw::types::Timestamp::Now())) {
    TW_FUZZ_CHECK_MSG(
        (*first)->GetModel(builtin.Name) != nullptr ||
            std::ranges::any_of((*first)->ListModels(),
                                [&](const auto& m) { return m->Name == builtin.Name; }),
        "a built-in model went missing: " + builtin.Name);
  }
  const auto loaded = entries(**first);

  auto saved = (*first)->SaveManifests();
  TW_FUZZ_CHECK_MSG(saved.has_value(), "a loaded catalogue must save: " + saved.error().message());
  auto second = tw::storage::NewModelStore(dir.string());
  TW_FUZZ_CHECK(second.has_value());
  TW_FUZZ_CHECK_MSG(entries(**second) == loaded, "the saved catalogue loads different entries");
  return 0;
}
