// A terminal that belongs to someone: a child process in a session of its own whose controlling
// terminal is the given pseudo-terminal slave, as a shell in a terminal window or a multiplexer
// pane has it. The child sleeps until the owner is destroyed, which kills and reaps it (and so
// hangs the terminal up: descriptors to it opened before then stop working, the path can be
// opened anew).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace test_support {

class TerminalOwner {
 public:
  explicit TerminalOwner(const std::string& slave_path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the parent may have other threads.
      ::close(ready[0]);
      char ok = '0';
      if (::setsid() >= 0) {
        // Opened without O_NOCTTY by a session leader that has no terminal: it becomes the
        // session's controlling terminal.
        const int fd = ::open(slave_path.c_str(), O_RDWR);
        if (fd >= 0 && ::tcgetsid(fd) == ::getpid()) ok = '1';
      }
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool answered = ::poll(&p, 1, 10'000) == 1 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!answered || ok != '1') {
      stop();
      throw std::runtime_error("the child did not take " + slave_path + " as its controlling terminal");
    }
  }
  ~TerminalOwner() { stop(); }
  TerminalOwner(const TerminalOwner&) = delete;
  TerminalOwner& operator=(const TerminalOwner&) = delete;

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace test_support
