// Errors travel as values: a message, an optional cause, and a "network"
// kind for failures to reach a host. Exceptions never cross a layer.
#pragma once

#include <memory>
#include <string>

namespace vantrel::core {

class Error {
 public:
  // The absent error.
  Error() = default;

  // A plain error with this message.
  static Error New(std::string message);
  // A failure to reach a host or get an answer from it. sys_errno is the
  // operating system's error number when there is one (0 otherwise).
  static Error Network(std::string message, int sys_errno = 0, bool timeout = false);
  // A new error whose full message is `message` and whose cause is `cause`
  // (the "%w" form: callers put the cause's text into the message).
  static Error Wrap(std::string message, const Error& cause);
  // Shorthand for Wrap(prefix + ": " + cause.Message(), cause).
  static Error WrapPrefix(const std::string& prefix, const Error& cause);
  // Like Wrap, but the new error itself is of the network kind.
  static Error WrapNetwork(std::string message, const Error& cause, int sys_errno = 0, bool timeout = false);

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The whole message; empty for the absent error.
  const std::string& Message() const;
  // The kept cause, or the absent error.
  Error Cause() const;
  // True when this error or any cause in its chain is of the network kind.
  bool IsNetworkKind() const;
  // True when this error or a cause in its chain was a time-out.
  bool IsTimeout() const;
  // The first non-zero system error number in the chain, or 0.
  int Errno() const;

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
    bool network = false;
    bool timeout = false;
    int sys_errno = 0;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// The operating system's text for an error number, its first letter in lower
// case ("no such file or directory"); the rest as the system wrote it.
std::string ErrnoText(int err);

}  // namespace vantrel::core
