#include "diagnosis/core/stdio.h"
#include "diagnosis/core/stdio_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>

namespace vantrel::core {
namespace {

// An unbuffered writer on one descriptor. It keeps no buffer, so writers on
// several threads share nothing but the descriptor (they serialise through
// OutMutex all the same, so that their lines do not interleave).
class DescriptorBuf final : public std::streambuf {
 public:
  explicit DescriptorBuf(int fd) : fd_(fd) {}
  // The error number of the first failed write, kShortWrite for a write
  // that took nothing and named no error, or 0.
  int FirstError() const { return error_.load(); }
  static constexpr int kShortWrite = -1;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return writeAll(s, static_cast<size_t>(n)) ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return writeAll(&ch, 1) ? c : traits_type::eof();
  }

 private:
  bool writeAll(const char* p, size_t left) {
    if (error_.load() != 0) return false;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      const int err = n < 0 ? errno : kShortWrite;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && waitWritable()) continue;
      int none = 0;
      error_.compare_exchange_strong(none, err);
      return false;
    }
    return true;
  }

  // A descriptor in non-blocking mode that takes nothing more for now: wait
  // as a blocking write would. A hang-up or an error is left for the next
  // write to name; false only when the wait itself fails.
  bool waitWritable() const {
    pollfd p{fd_, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  const int fd_;
  std::atomic<int> error_{0};
};

// Standard output or error: a writer and its stream, made on first use and
// never destroyed, so that what is written while the process exits still
// goes out.
struct DescriptorStream {
  explicit DescriptorStream(int fd) : buf(fd), stream(&buf) {}
  DescriptorBuf buf;
  std::ostream stream;
};

DescriptorStream& standardOut() {
  static DescriptorStream* s = new DescriptorStream(STDOUT_FILENO);
  return *s;
}
DescriptorStream& standardErr() {
  static DescriptorStream* s = new DescriptorStream(STDERR_FILENO);
  return *s;
}

std::ostream* g_out = nullptr;  // null: standard output itself
std::ostream* g_err = nullptr;  // null: standard error itself
std::istream* g_in = &std::cin;

}  // namespace

std::ostream& Out() { return g_out != nullptr ? *g_out : standardOut().stream; }
std::ostream& Err() { return g_err != nullptr ? *g_err : standardErr().stream; }
std::istream& In() { return *g_in; }

Error OutWriteError() {
  const int err = standardOut().buf.FirstError();
  if (err == 0) return Error();
  return Error::New("write /dev/stdout: " +
                    (err == DescriptorBuf::kShortWrite ? "short write" : ErrnoText(err)));
}

std::mutex& OutMutex() {
  static std::mutex mu;
  return mu;
}

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this takes `fd` itself.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
}

void ClearEndOfInput(std::istream& in) {
  in.clear();
  // Standard input reads through the C library's stream, whose end-of-file
  // mark would end every later read without reading.
  if (&in == &std::cin) std::clearerr(stdin);
}

ScopedStdio::ScopedStdio(std::ostream* out, std::ostream* err, std::istream* in)
    : old_out_(g_out), old_err_(g_err), old_in_(g_in) {
  if (out) g_out = out;
  if (err) g_err = err;
  if (in) g_in = in;
}

ScopedStdio::~ScopedStdio() {
  g_out = old_out_;
  g_err = old_err_;
  g_in = old_in_;
}

}  // namespace vantrel::core
