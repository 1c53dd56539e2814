#include "tessiva/detached_thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace tessiva {

namespace {

using Body = std::move_only_function<void()>;

// noexcept: an exception that escapes the body ends the process here, before it could unwind
// into the thread library.
void run_body(Body& body) noexcept { body(); }

extern "C" void* detached_start(void* arg) {
  const std::unique_ptr<Body> body(static_cast<Body*>(arg));
  run_body(*body);
  return nullptr;
}

// The attributes of a detached thread, given back however the start ends.
class DetachedAttr {
 public:
  DetachedAttr() {
    if (const int rc = ::pthread_attr_init(&attr_); rc != 0) throw std::system_error(rc, std::generic_category());
    if (const int rc = ::pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED); rc != 0) {
      ::pthread_attr_destroy(&attr_);
      throw std::system_error(rc, std::generic_category());
    }
  }
  ~DetachedAttr() { ::pthread_attr_destroy(&attr_); }
  DetachedAttr(const DetachedAttr&) = delete;
  DetachedAttr& operator=(const DetachedAttr&) = delete;
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

void start_detached(Body body) {
  auto owned = std::make_unique<Body>(std::move(body));
  const DetachedAttr attr;
  pthread_t id;
  // std::thread reports a failed start as system_error(error_code(rc, generic_category())), whose
  // text is the system's error text alone; so does this.
  if (const int rc = ::pthread_create(&id, attr.get(), detached_start, owned.get()); rc != 0)
    throw std::system_error(std::error_code(rc, std::generic_category()));
  // The thread owns its body now; `id` is not used again, as the thread may already be gone.
  (void)owned.release();
}

}  // namespace tessiva
