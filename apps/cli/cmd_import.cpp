// `tw import NAME PATH`: sends a local GGUF file to the server, which registers it as NAME.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "apps/cli/commands.h"
#include "apps/cli/server_client.h"
#include "internal/gguf/gguf.h"

namespace tw::cli {

int cmdImport(const Words& args) {
  if (args.size() < 2) {
    std::fputs("Usage: tw import <name> <model.gguf>\n", stdout);
    return 1;
  }
  const std::string& name = args[0];
  const std::string& path = args[1];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fmt::print(stdout, "Error: {} is not a readable file\n", path);
    return 1;
  }
  if (!gguf::FileHasMagic(path)) {
    fmt::print(stdout, "Error: {} is not a GGUF model file\n", path);
    return 1;
  }

  fmt::print(stdout, "Importing {} as {}...\n", path, name);
  std::fflush(stdout);
  const std::string base = getServerURL();
  http::Request req = NewServerRequest("POST", base + "/v1/import?name=" + http::QueryEscape(name),
                                       "", "application/octet-stream");
  req.body_file = path;
  auto resp = http::Do(req);
  if (!resp) {
    printContactError(base, resp.error());
    return 1;
  }
  if (resp->status != 200) {
    printServerError(resp->status, resp->body);
    return 1;
  }
  types::ModelManifest m;
  if (auto ok = DecodeFirst(resp->body, m); !ok) {
    fmt::print(stdout, "Error parsing response: {}\n", ok.error().message());
    return 1;
  }
  fmt::print(stdout, "Imported model {} ({}, {} architecture, {:.2f} GB)\n", m.Name, m.Quantization,
             m.Architecture, static_cast<double>(m.Size) / 1073741824.0);
  return 0;
}

}  // namespace tw::cli
