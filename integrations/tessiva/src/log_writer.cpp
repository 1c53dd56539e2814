// The log's queue and its writer thread.
#include "tessiva/log_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessiva {

namespace {

// Lines of one stream that follow each other go out in one write of at most this much.
constexpr std::size_t kWriteChunk = 64 * 1024;

// All of `data`, waiting for the output as long as it takes. A stream that has gone away (its
// reader closed it, or it was never open) takes nothing more, and what it did not take is lost.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stream left non-blocking by whoever shares it.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

}  // namespace

LogWriter::LogWriter(int out_fd, int err_fd, Bounds bounds)
    : out_fd_(out_fd), err_fd_(err_fd), bounds_(bounds), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string LogWriter::dropped_line(std::uint64_t count) {
  return "[tessiva] log: " + std::to_string(count) + " lines dropped while the output was blocked";
}

std::uint64_t LogWriter::push(LogStream stream, std::string text) {
  ++lines_;
  bytes_ += text.size();
  queue_.push_back({stream, std::move(text), 0, ++queued_seq_});
  return queued_seq_;
}

void LogWriter::put(LogStream stream, std::string_view line) {
  // Built before the lock, which is held only to move it in.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  {
    std::lock_guard lock(m_);
    // A line of put_and_wait() may have taken the queue past its bounds.
    if (lines_ >= bounds_.lines || bytes_ >= bounds_.bytes || text.size() > bounds_.bytes - bytes_) {
      // Consecutive drops share one count, which stands where the lines would have been.
      if (queue_.empty() || queue_.back().dropped == 0) queue_.push_back({LogStream::Err, {}, 1});
      else ++queue_.back().dropped;
    } else {
      push(stream, std::move(text));
    }
  }
  wake_.notify_one();
}

bool LogWriter::put_and_wait(LogStream stream, std::string_view line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text(line);
  text.push_back('\n');
  std::unique_lock lock(m_);
  const std::uint64_t seq = push(stream, std::move(text));
  wake_.notify_one();
  return written_.wait_until(lock, deadline, [&] { return written_seq_ >= seq; });
}

void LogWriter::drain() {
  std::unique_lock lock(m_);
  written_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void LogWriter::run() {
  std::unique_lock lock(m_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.dropped == 0) {
      --lines_;
      bytes_ -= item.text.size();
      // The lines of the same stream right behind it go in the same write.
      while (!queue_.empty() && queue_.front().dropped == 0 && queue_.front().stream == item.stream &&
             item.text.size() + queue_.front().text.size() <= kWriteChunk) {
        item.text += queue_.front().text;
        item.seq = queue_.front().seq;
        --lines_;
        bytes_ -= queue_.front().text.size();
        queue_.pop_front();
      }
    }
    writing_ = true;
    lock.unlock();
    write_item(item);
    lock.lock();
    writing_ = false;
    written_seq_ = std::max(written_seq_, item.seq);
    written_.notify_all();
  }
}

void LogWriter::write_item(const Item& item) {
  if (item.dropped > 0) {
    write_all(err_fd_, dropped_line(item.dropped) + "\n");
    return;
  }
  write_all(item.stream == LogStream::Out ? out_fd_ : err_fd_, item.text);
}

}  // namespace tessiva
