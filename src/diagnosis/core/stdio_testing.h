// Seam of the standard streams for tests and the benchmark; the tool itself
// never uses it.
#pragma once

#include <iosfwd>

namespace vantrel::core {

// Replaces the streams that Out(), Err() and In() return for the lifetime of
// the object.
class ScopedStdio {
 public:
  ScopedStdio(std::ostream* out, std::ostream* err, std::istream* in = nullptr);
  ~ScopedStdio();
  ScopedStdio(const ScopedStdio&) = delete;
  ScopedStdio& operator=(const ScopedStdio&) = delete;

 private:
  std::ostream* old_out_;
  std::ostream* old_err_;
  std::istream* old_in_;
};

}  // namespace vantrel::core
