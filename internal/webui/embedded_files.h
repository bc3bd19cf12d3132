#pragma once
// The files under web/, compiled in by a source generated at build time (embed_assets.cmake).

#include <span>
#include <string_view>

namespace tw::webui {

struct EmbeddedFile {
  std::string_view name;   // file name under web/, such as "app.js"
  std::string_view bytes;  // the file's exact content
};

// Every file, sorted by name.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace tw::webui
