// Whole log lines to standard output and standard error, written by one thread of their own, so
// that no thread that serves a client ever waits for the output. A terminal stopped with Ctrl-S,
// a log reader that stalls or a pipe into a slow program would otherwise hold every thread that
// logs, the accept loop among them.
#pragma once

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
  // Writes everything queued, then `line`, and returns only once they are out, however long the
  // output takes: for the lines that must be out before the program goes on or exits.
  void write_now(LogStream stream, std::string_view line);
  // Returns once everything queued so far is written.
  void drain();

  static std::string dropped_line(std::uint64_t count);

 private:
  struct Item {
    LogStream stream;
    std::string text;          // with its newline
    std::uint64_t dropped = 0;  // above zero: not a line, the count of lines dropped here
  };

  void run();
  // Takes the queue's lines out and writes them, until it is empty. The caller holds out_m_.
  void write_queued();
  void write_item(const Item& item);

  const int out_fd_;
  const int err_fd_;
  const Bounds bounds_;

  // Held only to move lines in and out, never across a write.
  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
  bool writing_ = false;
  bool stop_ = false;

  // Held across writes, by the writer thread and by write_now() alone.
  std::mutex out_m_;
  std::thread thread_;
};

}  // namespace tessiva
