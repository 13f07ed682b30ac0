#include "support/thread_refusal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace nuvra::test {

namespace {

thread_local int t_allow = -1;  // -1: not refusing
thread_local int t_refused = 0;

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn next_create() {
  // A sanitizer linked into the test binary has its own pthread_create in
  // front of the C library's (it must see every thread start), which this one
  // replaces: hand the call to it when it is there.
  static const CreateFn next = __interceptor_pthread_create != nullptr
                                   ? &__interceptor_pthread_create
                                   : reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

RefuseThreads::RefuseThreads(int allow) {
  t_allow = allow;
  t_refused = 0;
}

RefuseThreads::~RefuseThreads() { t_allow = -1; }

int RefuseThreads::refused() const { return t_refused; }

}  // namespace nuvra::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using namespace nuvra::test;
  if (t_allow == 0) {
    ++t_refused;
    return EAGAIN;
  }
  if (t_allow > 0) --t_allow;
  return next_create()(thread, attr, start, arg);
}
