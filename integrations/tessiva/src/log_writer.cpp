// The log's queue and its writer thread.
#include "tessiva/log_writer.hpp"

#include <poll.h>
#include <unistd.h>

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

void LogWriter::put(LogStream stream, std::string_view line) {
  // Built before the lock, which is held only to move it in.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  {
    std::lock_guard lock(m_);
    if (lines_ >= bounds_.lines || text.size() > bounds_.bytes - bytes_) {
      // Consecutive drops share one count, which stands where the lines would have been.
      if (queue_.empty() || queue_.back().dropped == 0) queue_.push_back({LogStream::Err, {}, 1});
      else ++queue_.back().dropped;
    } else {
      ++lines_;
      bytes_ += text.size();
      queue_.push_back({stream, std::move(text)});
    }
  }
  wake_.notify_one();
}

void LogWriter::write_now(LogStream stream, std::string_view line) {
  std::lock_guard out(out_m_);
  write_queued();
  std::string text(line);
  text.push_back('\n');
  write_all(stream == LogStream::Out ? out_fd_ : err_fd_, text);
}

void LogWriter::drain() {
  std::unique_lock lock(m_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void LogWriter::run() {
  for (;;) {
    {
      std::unique_lock lock(m_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
    }
    // The output lock before the lines are taken: write_now() meanwhile writes them itself, in
    // their order, and leaves nothing here.
    std::lock_guard out(out_m_);
    write_queued();
  }
}

void LogWriter::write_queued() {
  for (;;) {
    Item item{LogStream::Out, {}};
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      writing_ = true;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.dropped == 0) {
        --lines_;
        bytes_ -= item.text.size();
        // The lines of the same stream right behind it go in the same write.
        while (!queue_.empty() && queue_.front().dropped == 0 && queue_.front().stream == item.stream &&
               item.text.size() + queue_.front().text.size() <= kWriteChunk) {
          item.text += queue_.front().text;
          --lines_;
          bytes_ -= queue_.front().text.size();
          queue_.pop_front();
        }
      }
    }
    write_item(item);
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
