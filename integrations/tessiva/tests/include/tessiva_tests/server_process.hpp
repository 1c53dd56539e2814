// Runs the built tessiva program as a child process for black-box tests and the benchmark, and
// speaks raw TCP to it where the exact bytes of an HTTP exchange matter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessiva_test {

struct ProcessOptions {
  std::vector<std::string> args;
  // Environment changes on top of the test's own environment, from which every QUILLOMARIN_*
  // variable is removed first. A value of nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Soft and hard limit of open descriptors for the child, when set.
  std::optional<std::uint64_t> max_open_files;
  // The child's standard output and error are pipes that nobody reads, holding one page each,
  // until start_reading(): a stalled log reader.
  bool unread_output = false;
  // The child's standard output, or error, is a pipe of one page that is already full when the
  // child starts (a terminal stopped with Ctrl-S, a log reader that stalled), read from
  // start_reading() on; output() leaves that page out.
  bool stdout_full = false;
  bool stderr_full = false;
  // The child starts with descriptors 0, 1 and 2 closed (a service manager that closed them, or
  // `>&-`); output() stays empty.
  bool std_streams_closed = false;
};

// The program every ServerProcess runs; by default the tessiva built with these tests. The tests
// inside the VM point it at the copy in the guest.
void set_server_binary(std::string path);

enum class Stream { Out, Err };

// The child is killed (SIGKILL) and reaped when this object goes, whatever the test's outcome;
// it is also killed if the test process dies first.
class ServerProcess {
 public:
  // With `terminal`, a pseudo-terminal slave of the test's, the child starts a session of its own
  // with it as controlling terminal and as stdin, stdout and stderr: its output then goes to that
  // terminal, and output() stays empty.
  explicit ServerProcess(const ProcessOptions& options, std::optional<int> terminal = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Starts reading the child's output, when it was left unread.
  void start_reading();

  // Exit status once the child has ended by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  // Everything the child wrote so far on that stream, byte for byte.
  std::string output(Stream s) const;
  std::vector<std::string> lines(Stream s) const;
  // Waits until a complete line satisfies `match`; returns it.
  std::optional<std::string> wait_line(Stream s, const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::optional<std::string> wait_line_containing(Stream s, const std::string& text,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void pump(int fd, Stream s, std::size_t skip);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t out_skip_ = 0;  // bytes of filler in front of what the child wrote
  std::size_t err_skip_ = 0;
  bool reading_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Starts tessiva on 127.0.0.1 with a free port (plus `options.args`) and waits for its banner.
// Retries with another port when the chosen one was taken in between.
struct ListeningServer {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
};
ListeningServer start_listening_server(ProcessOptions options);

std::uint16_t free_loopback_port();
// A socket bound to a free loopback port, which it sets, and listening with `backlog` (above 0;
// with 0 it is only bound). Throws when there is none.
int listen_on_loopback(std::uint16_t& port, int backlog);

// Sends `request` on a fresh connection and returns every byte received until the server closes
// the connection or `timeout` passes; with `head_only`, as soon as a response head is complete.
std::string raw_exchange(std::uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head_only = false);

// A plain TCP connection (descriptor), or -1.
int raw_connect(std::uint16_t port);

// Resident set size of a process in kibibytes (VmRSS), and its peak since the process started
// (VmHWM).
std::uint64_t resident_kib(pid_t pid);
std::uint64_t peak_resident_kib(pid_t pid);
// The process's threads now.
std::uint64_t thread_count(pid_t pid);

}  // namespace tessiva_test
