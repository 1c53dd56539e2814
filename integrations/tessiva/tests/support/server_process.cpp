/*
 * Runs the tessiva binary as a child process for tests, with stdout and stderr on pipes drained by
 * two reader threads, and offers helpers: waiting for exit, reading or waiting for output lines,
 * free loopback ports, raw TCP exchanges and /proc figures. The constructor forks and execs with a
 * filtered environment. It can shrink the pipes to one page and pre-fill them so the child blocks
 * on output; then reading starts only when start_reading is called. out_ and err_ are shared by
 * the readers and the waiters under m_, and cv_ is signalled on every append.
 * start_listening_server combines a free port, a process and a wait for the banner line.
 */
#include "tessiva_tests/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace tessiva_test {

namespace {
std::string& server_binary() {
  // Starts as the TESSIVA_BIN build macro; set_server_binary replaces it for every later start.
  static std::string path = TESSIVA_BIN;
  return path;
}
}  // namespace

void set_server_binary(std::string path) { server_binary() = std::move(path); }

ServerProcess::ServerProcess(const ProcessOptions& options, std::optional<int> terminal) {
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_store{server_binary()};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_store;
  // Inherited variables starting with QUILLOMARIN_ are dropped, and any name listed in options.env
  // is replaced. A listed name with no value only removes it: {"X", nullopt} drops an inherited X
  // and adds nothing.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("QUILLOMARIN_")) continue;
    bool overridden = false;
    for (const auto& [name, value] : options.env)
      if (entry.starts_with(name + "=")) overridden = true;
    if (!overridden) env_store.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) env_store.push_back(name + "=" + *value);
  // These pointers point into argv_store and env_store, which stay alive through fork until execve
  // copies them.
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of the exec'd server; dup2 onto 1 and 2 makes copies
  // without that flag, and only those copies stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The least a pipe holds: a page. The child's output stalls as soon as it writes that much, or
  // at once when the page is filled first.
  const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
  const auto one_page = [page](int read_end) {
    if (::fcntl(read_end, F_SETPIPE_SZ, page) < 0) throw std::runtime_error("F_SETPIPE_SZ failed");
  };
  const auto fill = [page](int write_end) {
    const std::string filler(static_cast<std::size_t>(page), '#');
    if (::write(write_end, filler.data(), filler.size()) != page) throw std::runtime_error("filling a pipe failed");
  };
  // In these same modes the constructor does not start the readers, so the child stalls once a
  // page of unread output builds up.
  if (options.unread_output || options.stdout_full) one_page(out_pipe[0]);
  if (options.unread_output || options.stderr_full) one_page(err_pipe[0]);
  if (options.stdout_full) {
    // The filler is not server output: the skip count makes the reader drop that many bytes first,
    // so captured text starts with the server's first byte.
    fill(out_pipe[1]);
    out_skip_ = static_cast<std::size_t>(page);
  }
  if (options.stderr_full) {
    fill(err_pipe[1]);
    err_skip_ = static_cast<std::size_t>(page);
  }
  // Taken before fork so the child can tell whether its parent died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  rlimit files{};
  // Filled in here because the child makes only async-signal-safe calls.
  if (options.max_open_files) files.rlim_cur = files.rlim_max = *options.max_open_files;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG covers a parent that dies from now on; a parent that was already gone shows
    // up as a different parent pid.
    if (::getppid() != parent) ::_exit(127);
    if (terminal) {
      const int t = *terminal;
      // A new session can take the terminal as its controlling tty; the terminal then becomes
      // stdin, stdout and stderr, and any failure exits with 127.
      if (::setsid() < 0 || ::ioctl(t, TIOCSCTTY, 0) != 0) ::_exit(127);
      ::dup2(t, 0);
      ::dup2(t, 1);
      ::dup2(t, 2);
      if (t > 2) ::close(t);
    } else if (options.std_streams_closed) {
      ::close(0);
      ::close(1);
      ::close(2);
    } else {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
    }
    if (options.max_open_files) ::setrlimit(RLIMIT_NOFILE, &files);
    // Started in the background by a shell without job control, the tests inherit SIGINT ignored;
    // the server gets the dispositions it has under a terminal, where Ctrl-C ends it.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed above, so each reader sees EOF as soon as the child's
  // copies are gone.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Readers start here only when output flows freely; otherwise the test calls start_reading when
  // it wants the child unblocked.
  if (!options.unread_output && !options.stdout_full && !options.stderr_full) start_reading();
}

void ServerProcess::start_reading() {
  // reading_ makes repeat calls do nothing. Each thread gets its fd and skip count by value and
  // closes the fd at EOF, so the destructor closes the fds only when reading never started.
  if (reading_) return;
  reading_ = true;
  out_reader_ = std::thread([this, fd = out_fd_, skip = out_skip_] { pump(fd, Stream::Out, skip); });
  err_reader_ = std::thread([this, fd = err_fd_, skip = err_skip_] { pump(fd, Stream::Err, skip); });
}

ServerProcess::~ServerProcess() {
  // A set status_ means the child was already reaped; otherwise it is killed and reaped here,
  // which lets the readers reach EOF and be joined.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (!reading_) {
    ::close(out_fd_);
    ::close(err_fd_);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// The skip spans as many reads as it needs: with skip 4096 and two reads of 3000 bytes, the first
// read drops all 3000 and the second drops 1096 and keeps 1904. Each append is made under m_ and
// wakes every waiter.
void ServerProcess::pump(int fd, Stream s, std::size_t skip) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t skipped = std::min(skip, got.size());
    got.remove_prefix(skipped);
    skip -= skipped;
    std::lock_guard lock(m_);
    (s == Stream::Out ? out_ : err_).append(got);
    cv_.notify_all();
  }
  ::close(fd);
}

// Polls waitpid with WNOHANG every 5 ms until the deadline. The result is the exit status, or 128
// plus the signal number, so SIGKILL gives 137. It is kept in status_, so later calls return it
// without waiting on a reaped pid.
std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the readers collect the last bytes.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A zero timeout makes a single non-blocking check.
bool ServerProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

std::string ServerProcess::output(Stream s) const {
  std::lock_guard lock(m_);
  // Returns a copy made under the lock, since readers may be appending at the same time.
  return s == Stream::Out ? out_ : err_;
}

namespace {

// Only lines ended by a newline are returned, so a match never sees half a line: "a\nb\nc" gives
// {"a", "b"}.
std::vector<std::string> split_complete_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(text.substr(pos, nl - pos));
  return out;
}

}  // namespace

std::vector<std::string> ServerProcess::lines(Stream s) const { return split_complete_lines(output(s)); }

std::optional<std::string> ServerProcess::wait_line(Stream s, const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  std::optional<std::string> found;
  // The predicate runs under m_, first at once and then after each wake-up, over the whole
  // re-split output. The first matching line is returned, or nothing on timeout.
  cv_.wait_for(lock, timeout, [&] {
    for (auto& line : split_complete_lines(s == Stream::Out ? out_ : err_))
      if (match(line)) {
        found = line;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::string> ServerProcess::wait_line_containing(Stream s, const std::string& text,
                                                               std::chrono::milliseconds timeout) const {
  return wait_line(s, [&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
}

// Port 0 lets the kernel pick a free port, which is written back through port. A backlog of 0
// skips listen and leaves the socket bound but not listening. Any failure closes the socket and
// throws.
int listen_on_loopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  ::close(listen_on_loopback(port, 0));
  return port;
}

ListeningServer start_listening_server(ProcessOptions options) {
  const auto base_args = options.args;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_loopback_port();
    options.args = {"--bind", "127.0.0.1:" + std::to_string(port)};
    options.args.insert(options.args.end(), base_args.begin(), base_args.end());
    auto p = std::make_unique<ServerProcess>(options);
    if (p->wait_line_containing(Stream::Out, "tessiva listening on ws://", std::chrono::seconds(10)))
      return {std::move(p), port};
    if (p->output(Stream::Err).find("in use") == std::string::npos) break;
  }
  throw std::runtime_error("tessiva did not start");
}

int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A failed connect returns -1 instead of throwing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout,
                         bool head_only) {
  const int fd = raw_connect(port);
  if (fd < 0) return {};
  std::string out;
  // A connect failure or a short send gives an empty result. After that, bytes are collected until
  // the deadline, EOF, an error, or, with head_only, the arrival of the blank line; bytes past the
  // head that came in the same read stay in.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (head_only && out.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  return out;
}

namespace {

// A number field of /proc/PID/status (kibibytes for the memory ones).
std::uint64_t status_kib(pid_t pid, std::string_view field) {
  // Returns the number after the first line that starts with the field name, or 0 if the file or
  // the field is missing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}

}  // namespace

std::uint64_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

std::uint64_t peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// Threads: is a plain count, read by the same field reader.
std::uint64_t thread_count(pid_t pid) { return status_kib(pid, "Threads:"); }

}  // namespace tessiva_test
