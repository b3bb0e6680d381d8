#pragma once
// A mutex for short critical sections shared by the I/O threads: when it is
// taken, a caller spins a little before it sleeps (glibc's adaptive kind),
// so brief contention costs no futex sleep and wake-up. Meets the standard
// Lockable requirements (std::lock_guard, std::unique_lock).

#include <pthread.h>

namespace ostrane::platform {

class Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~Mutex() { pthread_mutex_destroy(&mu_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace ostrane::platform
