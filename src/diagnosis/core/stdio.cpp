#include "diagnosis/core/stdio.h"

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
