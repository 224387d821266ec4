#include "diagnosis/core/stdio.h"
#include "diagnosis/core/stdio_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace vantrel::core {
namespace {
std::ostream* g_out = &std::cout;
std::ostream* g_err = &std::cerr;
std::istream* g_in = &std::cin;
}  // namespace

std::ostream& Out() { return *g_out; }
std::ostream& Err() { return *g_err; }
std::istream& In() { return *g_in; }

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
