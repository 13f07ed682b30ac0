// Forwarders of the libcurl calls the program makes. The first call loads
// libcurl; a library that cannot be loaded makes every call fail the way
// libcurl reports failure (a null handle, an error code), never the program.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/wiped_blocks.h"

namespace {

// OpenSSL's memory, which holds the TLS records an answer came in (read
// buffers decrypted in place) and the ones a request went out in: wiped as
// libcurl's. OpenSSL takes its memory functions only before its first
// allocation, so they are set before libcurl, which loads and starts it, is
// loaded. Its realloc frees on a size of 0, as OpenSSL's own does.
void* tls_malloc(size_t n, const char*, int) { return n ? std::malloc(n) : nullptr; }
void* tls_realloc(void* p, size_t n, const char* file, int line) {
  if (!p) return tls_malloc(n, file, line);
  if (n == 0) {
    nuvra::rt::free_wiped(p);
    return nullptr;
  }
  return nuvra::rt::realloc_wiped(p, n);
}
void tls_free(void* p, const char*, int) { nuvra::rt::free_wiped(p); }

void wipe_tls_memory() {
  using SetMemFunctions = int (*)(decltype(&tls_malloc), decltype(&tls_realloc), decltype(&tls_free));
  void* crypto = ::dlopen(NUVRA_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!crypto) return;  // a libcurl built on another TLS library
  if (auto set = reinterpret_cast<SetMemFunctions>(::dlsym(crypto, "CRYPTO_set_mem_functions"))) {
    set(tls_malloc, tls_realloc, tls_free);
  }
}

void* library() {
  static void* const handle = [] {
    wipe_tls_memory();
    void* h = ::dlopen(NUVRA_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h) std::fprintf(stderr, "nuvra: %s could not be loaded: %s\n", NUVRA_CURL_SONAME, ::dlerror());
    return h;
  }();
  return handle;
}

template <class F>
F resolve(const char* name) {
  void* h = library();
  return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

// The real function, looked up once.
#define REAL(name)                                            \
  static const auto real = resolve<decltype(&::name)>(#name); \
  (void)0

// libcurl's memory: every block is overwritten before it is freed, so the
// request heads it built ("Authorization: Bearer …"), its upload buffer
// that carried them to TLS and its header copies leave no credential in the
// heap. A grown block moves to a new one, so the old one is wiped too.
char* wiping_strdup(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

void* plain_malloc(size_t n) { return std::malloc(n); }
void* plain_calloc(size_t n, size_t size) { return std::calloc(n, size); }
void wiping_free(void* p) { nuvra::rt::free_wiped(p); }
// libcurl never frees through realloc.
void* wiping_realloc(void* p, size_t n) { return nuvra::rt::realloc_wiped(p, n); }

}  // namespace

// The variadic calls end their named parameters with one of libcurl's enums,
// as libcurl's own definitions do; their values are ints, so va_start is sound.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

// Every initialisation installs the wiping allocator above: the first one
// decides libcurl's memory functions.
CURLcode curl_global_init(long flags) {
  REAL(curl_global_init_mem);
  return real ? real(flags, plain_malloc, wiping_free, wiping_realloc, wiping_strdup, plain_calloc) : CURLE_FAILED_INIT;
}

// A handle made before any initialisation would have libcurl initialise
// itself with the plain allocator, so the first handle initialises through
// the wiping one.
static void init_before_first_handle() {
  static const CURLcode done = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)done;
}

CURL* curl_easy_init(void) {
  init_before_first_handle();
  REAL(curl_easy_init);
  return real ? real() : nullptr;
}

// The one argument after the option has the type its number range gives.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = real(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = real(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = real(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = real(curl, option, va_arg(ap, curl_off_t));
  } else {
    r = real(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode r = real(curl, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

CURLcode curl_easy_perform(CURL* curl) {
  REAL(curl_easy_perform);
  return real ? real(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  REAL(curl_easy_cleanup);
  if (real) real(curl);
}

void curl_easy_reset(CURL* curl) {
  REAL(curl_easy_reset);
  if (real) real(curl);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  REAL(curl_easy_pause);
  return real ? real(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  REAL(curl_easy_strerror);
  return real ? real(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  REAL(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  REAL(curl_slist_free_all);
  if (real) real(list);
}

void curl_free(void* p) {
  REAL(curl_free);
  if (real) real(p);
}

CURLM* curl_multi_init(void) {
  init_before_first_handle();
  REAL(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  REAL(curl_multi_add_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  REAL(curl_multi_remove_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  REAL(curl_multi_setopt);
  if (!real) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  CURLMcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = real(multi, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = real(multi, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = real(multi, option, va_arg(ap, void (*)()));
  } else {
    r = real(multi, option, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return r;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running) {
  REAL(curl_multi_socket_action);
  return real ? real(multi, s, ev_bitmask, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t s, void* p) {
  REAL(curl_multi_assign);
  return real ? real(multi, s, p) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  REAL(curl_multi_info_read);
  if (!real) {
    if (queued) *queued = 0;
    return nullptr;
  }
  return real(multi, queued);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  REAL(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLSH* curl_share_init(void) {
  init_before_first_handle();
  REAL(curl_share_init);
  return real ? real() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  REAL(curl_share_setopt);
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode r;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: r = real(share, option, va_arg(ap, int)); break;
    case CURLSHOPT_LOCKFUNC: r = real(share, option, va_arg(ap, curl_lock_function)); break;
    case CURLSHOPT_UNLOCKFUNC: r = real(share, option, va_arg(ap, curl_unlock_function)); break;
    default: r = real(share, option, va_arg(ap, void*)); break;
  }
  va_end(ap);
  return r;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  REAL(curl_share_cleanup);
  return real ? real(share) : CURLSHE_INVALID;
}

}  // extern "C"
