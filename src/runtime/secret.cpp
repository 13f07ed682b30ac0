/*
 * Overwrites memory that held credentials through explicit_bzero, which the compiler may not drop
 * as a dead store. wipe_secret goes by way of wipe_bytes, so a test's observer sees the text
 * first; the buffer and stack wipes bypass it.
 */
#include "runtime/secret.h"

#include <string.h>

#include <functional>
#include <mutex>
#include <string_view>

#include "runtime/secret_testing.h"

namespace nuvra::rt {

namespace {

std::mutex g_observer_mu;
std::function<void(std::string_view)> g_observer;

}  // namespace

void wipe_bytes(char* p, std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(g_observer_mu);
    // Runs under the lock, so an observer must not itself call wipe_bytes or wipe_secret: they
    // would lock the same mutex again.
    if (g_observer) g_observer(std::string_view(p, n));
  }
  ::explicit_bzero(p, n);
}

void wipe_buffer(void* p, std::size_t n) {
  if (n != 0) ::explicit_bzero(p, n);
}

__attribute__((noinline)) void wipe_stack_below(std::size_t bytes) {
  char* area = static_cast<char*>(__builtin_alloca(bytes));
  ::explicit_bzero(area, bytes);
  // The area must be written, not left to the optimiser.
  asm volatile("" : : "r"(area) : "memory");
}

void wipe_secret(std::string& secret) {
  wipe_bytes(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

void set_wipe_observer_for_tests(std::function<void(std::string_view)> observer) {
  std::lock_guard lk(g_observer_mu);
  g_observer = std::move(observer);
}

}  // namespace nuvra::rt
