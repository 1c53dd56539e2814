// Whole log lines to standard output and standard error, written by one thread of their own, so
// that no thread that serves a client ever waits for the output. A terminal stopped with Ctrl-S,
// a log reader that stalls or a pipe into a slow program would otherwise hold every thread that
// logs, the accept loop among them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tessiva {

enum class LogStream { Out, Err };

// Lines wait in a queue bounded in lines and in bytes, so its memory is bounded whatever a line
// holds; one thread writes them out, each stream in the order its lines were queued, every line
// whole. While the queue holds its bound a new line is dropped and counted; where the dropped
// lines would have been, the writer writes "[tessiva] log: N lines dropped while the output was
// blocked" on standard error.
class LogWriter {
 public:
  struct Bounds {
    std::size_t lines;
    std::size_t bytes;  // of the lines' texts, their newlines included
  };
  // A few seconds of the heaviest logging there is (a debug line per connection at thousands of
  // connections a second) in at most 1 MiB.
  static constexpr Bounds kDefaultBounds{4096, 1024 * 1024};

  // Writes to the two descriptors, which it does not own.
  LogWriter(int out_fd, int err_fd, Bounds bounds = kDefaultBounds);
  // Writes out what is queued first: meant for when the output takes it (or has gone away).
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line` (a newline is added) and returns at once.
  void put(LogStream stream, std::string_view line);
  // Queues `line` even when the queue holds its bound, then waits until it is written, with every
  // line queued before it, or until `limit` has passed: for the last line before the program
  // exits, which must get out if the output takes it, but must not keep the program from exiting
  // when it does not. True when the line was written within the limit.
  bool put_and_wait(LogStream stream, std::string_view line, std::chrono::milliseconds limit);
  // Returns once everything queued so far is written.
  void drain();

  static std::string dropped_line(std::uint64_t count);

 private:
  struct Item {
    LogStream stream;
    std::string text;           // with its newline
    std::uint64_t dropped = 0;  // above zero: not a line, the count of lines dropped here
    std::uint64_t seq = 0;      // of the last line it holds, for put_and_wait()
  };

  std::uint64_t push(LogStream stream, std::string text);
  void run();
  void write_item(const Item& item);

  const int out_fd_;
  const int err_fd_;
  const Bounds bounds_;

  // Held only to move lines in and out, never across a write: only the writer thread writes.
  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Item> queue_;
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t queued_seq_ = 0;   // of the last line queued
  std::uint64_t written_seq_ = 0;  // of the last line written (or given up on: a closed stream)
  bool writing_ = false;
  bool stop_ = false;

  std::thread thread_;
};

}  // namespace tessiva
