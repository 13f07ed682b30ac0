// The URI schemes of the web context: "nuvra" serves the embedded bundle
// (with its security policy), "ipc" carries the bridge's calls, and each of
// the program's own schemes goes to its asynchronous handler.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/schemes.h is private to nuvra_platform_linux"
#endif

#include "platform/linux/core.h"

namespace nuvra::platform::linux_gtk {

// Registers every scheme on core.context (which must exist).
void register_schemes(Core& core);

// Finishes a scheme request with a complete answer (main thread).
void finish_scheme_request(WebKitURISchemeRequest* req, int status, const Headers& headers, Bytes body);
void finish_scheme_request(WebKitURISchemeRequest* req, int status, const Headers& headers, std::string body);

Headers headers_of(SoupMessageHeaders* h);

// A request to one of the program's own schemes, from the webview or the
// media server: to the automation's override of the scheme, else the host.
void handle_uri_request(Core& core, const std::string& scheme, UriRequest req, UriResponder respond);

}  // namespace nuvra::platform::linux_gtk
