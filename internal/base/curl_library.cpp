/*
 * Loads libcurl at run time and fills a table of its functions for the rest of the program. Curl()
 * calls load() once; load() opens the library, resolves each symbol into the table and then runs
 * the global set-up. The outcome, good or bad, is kept for the life of the process, so a failed
 * load is not tried again.
 */
#include "internal/base/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace tw::http {
namespace {

// The soname of libcurl's current ABI; the development package's libcurl.so link is not needed.
constexpr const char* kSoname = "libcurl.so.4";

// Fn is deduced from the destination pointer, so the cast takes the signature declared in curl's
// own header. `missing` is written only on failure.
template <typename Fn>
bool resolve(void* lib, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (!fn) missing = name;
  return fn != nullptr;
}

Result<const CurlLibrary*> load() {
  // RTLD_NOW binds all undefined functions here, so an unusable library fails at load and not in
  // the middle of a request. RTLD_LOCAL keeps its symbols out of the global scope.
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Fail(std::string("libcurl is not available: ") + (why ? why : kSoname));
  }
  // Static because callers keep the returned pointer after load() ends.
  static CurlLibrary curl;
  std::string missing;
  decltype(&::curl_global_init) global_init = nullptr;
  // The chain stops at the first symbol not found, so `missing` names exactly that one for the
  // error text.
  const bool ok = resolve(lib, "curl_global_init", global_init, missing) &&
                  resolve(lib, "curl_easy_init", curl.easy_init, missing) &&
                  resolve(lib, "curl_easy_cleanup", curl.easy_cleanup, missing) &&
                  resolve(lib, "curl_easy_setopt", curl.easy_setopt, missing) &&
                  resolve(lib, "curl_easy_getinfo", curl.easy_getinfo, missing) &&
                  resolve(lib, "curl_easy_strerror", curl.easy_strerror, missing) &&
                  resolve(lib, "curl_multi_init", curl.multi_init, missing) &&
                  resolve(lib, "curl_multi_cleanup", curl.multi_cleanup, missing) &&
                  resolve(lib, "curl_multi_add_handle", curl.multi_add_handle, missing) &&
                  resolve(lib, "curl_multi_remove_handle", curl.multi_remove_handle, missing) &&
                  resolve(lib, "curl_multi_perform", curl.multi_perform, missing) &&
                  resolve(lib, "curl_multi_poll", curl.multi_poll, missing) &&
                  resolve(lib, "curl_multi_info_read", curl.multi_info_read, missing) &&
                  resolve(lib, "curl_slist_append", curl.slist_append, missing) &&
                  resolve(lib, "curl_slist_free_all", curl.slist_free_all, missing);
  if (!ok) return Fail(std::string("libcurl is not available: ") + kSoname + " has no " + missing);
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail("libcurl is not available: its global set-up failed (code " +
                std::to_string(static_cast<int>(rc)) + ")");
  }
  return &curl;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  // A function-local static: initialised once, by the first caller, while later callers wait.
  static const Result<const CurlLibrary*> loaded = load();
  return loaded;
}

}  // namespace tw::http
