// Threads nobody joins are born detached: the thread itself finds so from its first instruction,
// so no detach call can race its end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tessiva/detached_thread.hpp"

namespace tessiva {
namespace {

using namespace std::chrono_literals;

// The detach state of the calling thread, as the thread library keeps it.
int own_detach_state() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return -1;
  int state = -1;
  ::pthread_attr_getdetachstate(&attr, &state);
  ::pthread_attr_destroy(&attr);
  return state;
}

TEST(DetachedThread, TheThreadIsDetachedFromItsStartAndOwnsItsBody) {
  // A move-only body, as a connection's (its door pass) is; it is destroyed on the thread.
  auto token = std::make_unique<int>(7);
  std::promise<int> state;
  std::promise<int> value;
  std::future<int> state_seen = state.get_future();
  std::future<int> value_seen = value.get_future();
  start_detached([token = std::move(token), state = std::move(state), value = std::move(value)]() mutable {
    state.set_value(own_detach_state());
    value.set_value(*token);
  });
  ASSERT_EQ(state_seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(state_seen.get(), PTHREAD_CREATE_DETACHED);
  EXPECT_EQ(value_seen.get(), 7);

  // The same look tells a thread started the ordinary way: it is joinable until detached.
  int joinable = -1;
  std::thread([&joinable] { joinable = own_detach_state(); }).join();
  EXPECT_EQ(joinable, PTHREAD_CREATE_JOINABLE);
}

// In a child whose every clone fails with EAGAIN, as when the system is out of threads, std::thread
// and start_detached must fail alike, and the body must be destroyed.
std::string failures_when_no_thread_can_start() {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      out = "seccomp failed|";
    try {
      std::thread([] {}).join();
      out += "std::thread started|";
    } catch (const std::system_error& e) {
      out += std::string("std::thread: ") + e.what() + "|";
    }
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    try {
      start_detached([alive = std::move(alive)] {});
      out += "start_detached started|";
    } catch (const std::system_error& e) {
      out += std::string("start_detached: ") + e.what() + "|";
    }
    out += watch.expired() ? "body destroyed" : "body kept";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(DetachedThread, AThreadThatCannotStartFailsAsAStdThreadDoes) {
  const std::string text = std::error_code(EAGAIN, std::generic_category()).message();
  EXPECT_EQ(failures_when_no_thread_can_start(),
            "std::thread: " + text + "|start_detached: " + text + "|body destroyed");
}

}  // namespace
}  // namespace tessiva
