/*
 * Keeps one process-wide list of device and inode pairs, which GuardedFile objects fill while they
 * live, so that IsGuardedFile can tell whether a file is one of them. A guard reads its identity
 * with fstat once, adds one entry, and removes one matching entry on Release or destruction. A
 * move hands the entry to the new owner without touching the list. Every read or write of the list
 * happens under the one mutex.
 */
#include "diagnosis/core/guarded_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "diagnosis/core/error.h"

namespace vantrel::core {
namespace {

struct Identity {
  dev_t dev;
  ino_t ino;
};

// One entry per guard; a file guarded twice is listed twice.
struct Guards {
  std::mutex mu;
  std::vector<Identity> files;
};

Guards& guards() {
  static Guards* g = new Guards();  // never destroyed: read while the process exits
  return *g;
}

}  // namespace

GuardedFile::GuardedFile(int fd) {
  struct stat st {};
  // A negative descriptor or a failed fstat leaves held_ false, so the list is untouched and a
  // later Release or destructor does nothing.
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  held_ = true;
  Guards& g = guards();
  std::lock_guard<std::mutex> lock(g.mu);
  g.files.push_back({dev_, ino_});
}

GuardedFile::~GuardedFile() { Release(); }

// The source is left not held, so only the new owner removes the entry; the list itself does not
// change.
GuardedFile::GuardedFile(GuardedFile&& other) noexcept
    : held_(std::exchange(other.held_, false)), dev_(other.dev_), ino_(other.ino_) {}

GuardedFile& GuardedFile::operator=(GuardedFile&& other) noexcept {
  if (this != &other) {
    // The assigned-to guard gives up its own entry first, so the file it held stops being guarded
    // unless another guard lists it.
    Release();
    held_ = std::exchange(other.held_, false);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

void GuardedFile::Release() {
  if (!held_) return;
  held_ = false;
  Guards& g = guards();
  std::lock_guard<std::mutex> lock(g.mu);
  for (auto it = g.files.begin(); it != g.files.end(); ++it) {
    if (it->dev == dev_ && it->ino == ino_) {
      // Only the first match is erased: with a file guarded twice, releasing one guard leaves the
      // other entry, and the file stays guarded.
      g.files.erase(it);
      return;
    }
  }
}

bool GuardedFile::NamedBy(const std::string& path, std::string* reason) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (reason != nullptr) *reason = "stat " + path + ": " + ErrnoText(errno);
    return false;
  }
  // A stat failure fills `reason`, but an unheld guard returns false here without one, even though
  // the path was read.
  return held_ && st.st_dev == dev_ && st.st_ino == ino_;
}

bool IsGuardedFile(dev_t dev, ino_t ino) {
  Guards& g = guards();
  std::lock_guard<std::mutex> lock(g.mu);
  for (const Identity& f : g.files) {
    if (f.dev == dev && f.ino == ino) return true;
  }
  return false;
}

}  // namespace vantrel::core
