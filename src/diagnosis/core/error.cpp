/*
 * Error is a handle to shared, immutable Data, and a null handle means no error, so copies share
 * one node. Each factory makes a fresh node, and the wrapping ones point it at the cause's node.
 * This forms a chain from the newest error to the oldest. The kind queries walk that chain outward
 * through every cause.
 */
#include "diagnosis/core/error.h"

#include <cstring>

namespace vantrel::core {

Error Error::New(std::string message) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  return Error(std::move(d));
}

Error Error::Network(std::string message, int sys_errno, bool timeout) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->network = true;
  d->timeout = timeout;
  d->sys_errno = sys_errno;
  return Error(std::move(d));
}

Error Error::Wrap(std::string message, const Error& cause) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->cause = cause.data_;
  return Error(std::move(d));
}

Error Error::WrapPrefix(const std::string& prefix, const Error& cause) {
  // The cause's text becomes part of the message; a prefix of "dial" and a cause of "refused" give
  // "dial: refused".
  return Wrap(prefix + ": " + cause.Message(), cause);
}

Error Error::WrapNetwork(std::string message, const Error& cause, int sys_errno, bool timeout) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->cause = cause.data_;
  d->network = true;
  d->timeout = timeout;
  d->sys_errno = sys_errno;
  return Error(std::move(d));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return data_ ? data_->message : kEmpty;
}

// A plain error's cause is null, so this returns the absent error rather than failing.
Error Error::Cause() const { return data_ ? Error(data_->cause) : Error(); }

bool Error::IsNetworkKind() const {
  for (const Data* d = data_.get(); d; d = d->cause.get())
    if (d->network) return true;
  return false;
}

bool Error::IsTimeout() const {
  for (const Data* d = data_.get(); d; d = d->cause.get())
    if (d->timeout) return true;
  return false;
}

// The outermost non-zero number wins when several errors in the chain carry one.
int Error::Errno() const {
  for (const Data* d = data_.get(); d; d = d->cause.get())
    if (d->sys_errno != 0) return d->sys_errno;
  return 0;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only an ASCII capital in first place is lowered; any other first byte is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace vantrel::core
