// The process's standard streams, as every layer reaches them. Tests swap
// them for string streams to read exactly what the tool prints.
#pragma once

#include <iosfwd>
#include <mutex>

namespace vantrel::core {

std::ostream& Out();
std::ostream& Err();
std::istream& In();
// Serialises writers that share standard output from several threads
// (the spinner and whoever prints around it).
std::mutex& OutMutex();

// Replaces the streams for the lifetime of the object (tests only).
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
