// The system refusing new threads, as when a process has run out of them:
// while a RefuseThreads lives, the threads that the constructing thread
// starts (beyond the first `allow`) fail with EAGAIN, so std::thread throws
// std::system_error. Other threads start as usual. Linking this in puts a
// pass-through pthread_create in front of the C library's.
#pragma once

namespace nuvra::test {

class RefuseThreads {
 public:
  explicit RefuseThreads(int allow = 0);
  ~RefuseThreads();
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;

  // How many were refused so far.
  int refused() const;
};

}  // namespace nuvra::test
