// Files that the process keeps open to write a report into (the log file):
// no other output of the process may take one's place. A file is known by
// its device and inode, so every name of it counts, a hard link included.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantrel::core {

// Guards the file open at a descriptor while it lives; an empty guard, or
// one whose descriptor could not be read, guards nothing.
class GuardedFile {
 public:
  GuardedFile() = default;
  explicit GuardedFile(int fd);
  ~GuardedFile();
  GuardedFile(GuardedFile&& other) noexcept;
  GuardedFile& operator=(GuardedFile&& other) noexcept;
  GuardedFile(const GuardedFile&) = delete;
  GuardedFile& operator=(const GuardedFile&) = delete;

  // Whether the guard holds a file.
  bool Held() const { return held_; }
  // Whether `path` names the guarded file now (a symbolic link is followed,
  // as opening the path would). Returns the reason when it cannot tell:
  // "stat <path>: <reason>".
  bool NamedBy(const std::string& path, std::string* reason) const;
  // Ends the guard.
  void Release();

 private:
  bool held_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether the file of this device and inode is guarded.
bool IsGuardedFile(dev_t dev, ino_t ino);

}  // namespace vantrel::core
