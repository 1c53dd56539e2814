// The log writer on pipes: every line whole and exact, each stream in its order, and while the
// output is blocked, lines dropped and counted, the count written where they were lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tessiva/log_writer.hpp"
#include "test_support/eventually.hpp"

namespace tessiva {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r_ = fds[0];
    w_ = fds[1];
  }
  ~Pipe() {
    if (reader_.joinable()) reader_.join();
    close_write();
    ::close(r_);
  }
  int w() const { return w_; }
  void close_write() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }

  // A pipe of one page whose reader has stalled: a write of more than that waits.
  void shrink() { EXPECT_GT(::fcntl(r_, F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE))), 0); }
  bool full() const {
    int queued = 0;
    return ::ioctl(r_, FIONREAD, &queued) == 0 && queued == static_cast<int>(::sysconf(_SC_PAGESIZE));
  }

  // What is in the pipe now.
  std::string available() const {
    const int flags = ::fcntl(r_, F_GETFL);
    ::fcntl(r_, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(r_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::fcntl(r_, F_SETFL, flags);
    return out;
  }

  // Reads on a thread of its own from now until the write end is closed; all() once it is.
  void start_reading() {
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(r_, buf, sizeof buf)) > 0;) read_.append(buf, static_cast<std::size_t>(n));
    });
  }
  const std::string& all() {
    close_write();
    if (reader_.joinable()) reader_.join();
    return read_;
  }

 private:
  int r_ = -1;
  int w_ = -1;
  std::thread reader_;
  std::string read_;
};

TEST(LogWriter, EachStreamGetsItsLinesWholeExactAndInOrder) {
  Pipe out, err;
  const std::string long_line(10'000, 'x');
  {
    LogWriter w(out.w(), err.w());
    w.put(LogStream::Out, "[tessiva] session closed: ws recv error: Connection reset by peer");
    w.put(LogStream::Err, "[tessiva] session error: HTTP error: 401 Unauthorized");
    w.put(LogStream::Out, "tabs\tand \"quotes\" stay as they are");
    w.put(LogStream::Err, "");
    w.put(LogStream::Out, long_line);
    w.drain();
    EXPECT_EQ(out.available(),
              "[tessiva] session closed: ws recv error: Connection reset by peer\n"
              "tabs\tand \"quotes\" stay as they are\n" +
                  long_line + "\n");
    EXPECT_EQ(err.available(), "[tessiva] session error: HTTP error: 401 Unauthorized\n\n");

    // A line waited for goes out after everything queued before it, by the time the call returns.
    w.put(LogStream::Out, "queued");
    w.put(LogStream::Err, "queued too");
    EXPECT_TRUE(w.put_and_wait(LogStream::Err, "Error: bind 127.0.0.1:9002 failed: Address already in use (os error 98)",
                               10s));
    EXPECT_EQ(out.available(), "queued\n");
    EXPECT_EQ(err.available(), "queued too\nError: bind 127.0.0.1:9002 failed: Address already in use (os error 98)\n");

    // Lines still queued when the writer goes are written first.
    for (int i = 0; i < 100; ++i) w.put(LogStream::Err, std::to_string(i));
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(err.available(), expected);
}

// Both streams into one pipe, so that the order of everything written shows.
TEST(LogWriter, WhileTheOutputIsBlockedLinesAreDroppedAndCountedWhereTheyWereLost) {
  struct Case {
    const char* name;
    LogWriter::Bounds bounds;
    std::vector<std::string> while_blocked;
    std::string expected;  // after the line that blocked the output
  };
  const Case cases[] = {
      {"three lines",
       {3, 1024},
       {"1", "2", "3", "4", "5"},
       "1\n2\n3\n[tessiva] log: 2 lines dropped while the output was blocked\n"},
      {"twenty bytes",
       {100, 20},
       {"123456789", "abcdefghi", "x", "y", "z"},
       "123456789\nabcdefghi\n[tessiva] log: 3 lines dropped while the output was blocked\n"},
      {"a line larger than all the queue holds",
       {100, 20},
       {std::string(20, 'L'), "small"},
       "[tessiva] log: 1 lines dropped while the output was blocked\nsmall\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.shrink();
    const std::string blocking(5000, 'b');
    {
      LogWriter w(pipe.w(), pipe.w(), c.bounds);
      // More than the pipe holds (queued past the bounds, not waited for): the output is blocked,
      // and the writer waits for it with what is queued meanwhile.
      (void)w.put_and_wait(LogStream::Out, blocking, 0ms);
      ASSERT_TRUE(test_support::eventually([&] { return pipe.full(); }, 5s));
      for (std::size_t i = 0; i < c.while_blocked.size(); ++i)
        w.put(i % 2 == 0 ? LogStream::Out : LogStream::Err, c.while_blocked[i]);
      pipe.start_reading();
      w.drain();
      // Lines after the output flows again come after the count, and a new stall counts anew.
      w.put(LogStream::Out, "after");
    }
    EXPECT_EQ(pipe.all(), blocking + "\n" + c.expected + "after\n");
  }
}

TEST(LogWriter, EachStallHasItsOwnCount) {
  Pipe pipe;
  pipe.shrink();
  const std::string blocking(5000, 'b');
  const auto dropped = [](int n) {
    return "[tessiva] log: " + std::to_string(n) + " lines dropped while the output was blocked\n";
  };
  LogWriter w(pipe.w(), pipe.w(), {1, 1024});
  std::string read;
  for (int stall = 1; stall <= 2; ++stall) {
    SCOPED_TRACE(stall);
    (void)w.put_and_wait(LogStream::Out, blocking, 0ms);
    ASSERT_TRUE(test_support::eventually([&] { return pipe.full(); }, 5s));
    w.put(LogStream::Out, "kept");
    for (int i = 0; i < stall + 1; ++i) w.put(LogStream::Err, "lost");
    const std::string expected = blocking + "\nkept\n" + dropped(stall + 1);
    read.clear();
    ASSERT_TRUE(test_support::eventually(
        [&] {
          read += pipe.available();
          return read.size() >= expected.size();
        },
        5s));
    EXPECT_EQ(read, expected);
  }
}

// The last line before an exit: never dropped, waited for no longer than its limit while the
// output is blocked, and still written, in its place, once the output flows.
TEST(LogWriter, AnExitLineWaitsNoLongerThanItsLimitAndIsNeverDropped) {
  Pipe pipe;
  pipe.shrink();
  const std::string blocking(5000, 'b');
  LogWriter w(pipe.w(), pipe.w(), {1, 1024});
  (void)w.put_and_wait(LogStream::Out, blocking, 0ms);
  ASSERT_TRUE(test_support::eventually([&] { return pipe.full(); }, 5s));
  w.put(LogStream::Out, "kept");
  w.put(LogStream::Err, "lost");  // the queue holds its one line
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.put_and_wait(LogStream::Err, "Error: accept failed: Bad file descriptor (os error 9)", 300ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
  pipe.start_reading();
  w.drain();
  EXPECT_EQ(pipe.all(), blocking + "\nkept\n[tessiva] log: 1 lines dropped while the output was blocked\n" +
                            "Error: accept failed: Bad file descriptor (os error 9)\n");
}

}  // namespace
}  // namespace tessiva
