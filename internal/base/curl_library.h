// libcurl, loaded when the first outgoing request needs it rather than when the program starts.
//
// Debian's libcurl brings in some thirty shared libraries (TLS, Kerberos, LDAP, SSH, RTMP, IDN,
// ...). Mapping and relocating them was most of tw-server's start-up time, although many runs of
// the server never make an outgoing request (pulls, upstream drivers and forwarding do).
//
// Contract: Curl() loads "libcurl.so.4", resolves the functions below and runs curl_global_init
// exactly once per process, whichever thread asks first; every later call returns the same result
// without locking beyond a std::call_once. The library is never unloaded. The functions have
// libcurl's own signatures and thread-safety rules (one easy or multi handle per thread at a time).
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace tw::http {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The loaded library, set up; or why it could not be loaded ("libcurl is not available: ...").
Result<const CurlLibrary*> Curl();

}  // namespace tw::http
