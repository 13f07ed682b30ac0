// Requests to the program's custom URI schemes and their responses, and the
// embedded bundle's assets as the webview asks for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/values.h"

namespace nuvra::platform {

struct UriRequest {
  std::string method;
  std::string uri;
  Headers headers;
  Bytes body;
  // Set by a consumer that sends UriResponse::file itself, straight from the
  // file to the kernel: a handler may then answer with the open file in
  // place of its bytes.
  bool accepts_file = false;
};
// Bytes of an open file. The consumer never reads them in the process (a
// file cut short meanwhile would fault there), it hands them to the kernel.
struct FileSlice {
  std::shared_ptr<const int> fd;  // closed when the last holder lets go
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
struct UriResponse {
  int status = 200;
  Headers headers;
  Bytes body;
  FileSlice file;  // the body in place of `body` when `file.fd` is set; only when the request accepts it
};
using UriResponder = std::function<void(UriResponse)>;

struct AssetResponse {
  bool found = false;
  std::string mime;
  std::string csp;  // empty: no policy header
  Bytes body;
};

}  // namespace nuvra::platform
