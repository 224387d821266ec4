#include "diagnosis/actions/capture/capture_file.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diagnosis/actions/capture/pcap_library.h"
#include "diagnosis/core/guarded_files.h"

namespace vantrel::actions {
namespace {

// Why a capture file is never put at a name that holds the log file.
constexpr char kLogFileReason[] = "is the log file of this run";
// Why a capture is not put at its name once its directory has moved.
constexpr char kDirectoryMovedReason[] = "the directory was moved or replaced during the capture";

// Whether `st`, the status of a capture file's name, is that of a file the
// process writes its report into.
bool isGuarded(const struct stat& st) {
  return S_ISREG(st.st_mode) && core::IsGuardedFile(st.st_dev, st.st_ino);
}

void putLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes every byte of the vectors, going on after short writes.
core::Error writeAll(int fd, const std::string& name, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::New((name.empty() ? "write" : "write " + name) + ": " + core::ErrnoText(errno));
    }
    if (n == 0) return core::Error::New((name.empty() ? "write" : "write " + name) + ": short write");
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

PcapFileWriter::PcapFileWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  end_ = static_cast<int64_t>(::lseek(fd_, 0, SEEK_CUR));
}

core::Error PcapFileWriter::writeRecord(struct iovec* iov, int count) {
  if (failed_) return failed_;
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += iov[i].iov_len;
  core::Error err = writeAll(fd_, name_, iov, count);
  if (!err) {
    if (end_ >= 0) end_ += static_cast<int64_t>(size);
    return {};
  }
  // Part of the record may have reached the file: drop it, so that readers
  // see whole records up to the end, and stop writing.
  failed_ = err;
  if (end_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(end_)) == 0) {
    ::lseek(fd_, static_cast<off_t>(end_), SEEK_SET);
  }
  return err;
}

core::Error PcapFileWriter::WriteFileHeader(uint32_t snaplen, uint32_t link_type) {
  uint8_t h[24];
  putLE32(h, 0xa1b2c3d4);
  putLE16(h + 4, 2);
  putLE16(h + 6, 4);
  putLE32(h + 8, 0);   // time-zone offset
  putLE32(h + 12, 0);  // timestamp accuracy
  putLE32(h + 16, snaplen);
  putLE32(h + 20, link_type);
  struct iovec iov[1] = {{h, sizeof h}};
  return writeRecord(iov, 1);
}

core::Error PcapFileWriter::WritePacket(std::chrono::system_clock::time_point timestamp, const uint8_t* data,
                                        uint32_t caplen, uint32_t wire_length) {
  using namespace std::chrono;
  auto since = duration_cast<microseconds>(timestamp.time_since_epoch());
  auto secs = duration_cast<seconds>(since);
  if (secs > since) secs -= seconds(1);
  auto usecs = (since - secs).count();
  uint8_t h[16];
  putLE32(h, static_cast<uint32_t>(secs.count()));
  putLE32(h + 4, static_cast<uint32_t>(usecs));
  putLE32(h + 8, caplen);
  putLE32(h + 12, wire_length < caplen ? caplen : wire_length);
  struct iovec iov[2] = {{h, sizeof h}, {const_cast<uint8_t*>(data), caplen}};
  return writeRecord(iov, caplen > 0 ? 2 : 1);
}

namespace {

// 64 bits from the kernel's random source, in hexadecimal; the clock and
// the process stand in when that source fails (the name is created
// exclusively either way).
std::string randomName() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<uint64_t> counter{0};
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9e3779b97f4a7c15ULL);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

// ---- removal on a terminating signal -------------------------------------
//
// The handler may run on any thread at any moment: it only reads the fixed
// tables below (no allocation, no lock) and calls unlinkat, sigaction and
// raise, which are safe in a signal handler. Nothing here has a destructor,
// so the tables stay valid while the process exits.

// The signals whose default action ends the process (with a core file or
// without), besides the real-time ones. Left alone: SIGKILL, which cannot be
// caught, and the signals of the program's own faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP). Those come from a state that can
// no longer be trusted; their handlers belong to the sanitizers, the
// debugger and the core file, which must see the fault as it happened.
constexpr int kTerminatingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,
                                       SIGTERM,   SIGUSR1, SIGUSR2, SIGPOLL, SIGPROF,
                                       SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};
constexpr int kMaxTempSlots = 16;

enum SlotState : int { kSlotFree = 0, kSlotFilling = 1, kSlotSet = 2 };

// An unfinished file: its name in the directory open at `dir_fd`.
struct TempSlot {
  std::atomic<int> state;
  int dir_fd;
  char name[64];
};

TempSlot g_temp_slots[kMaxTempSlots];
// What each signal did before the first capture file was opened, by number.
struct sigaction g_previous[_NSIG];
// Which signals carry our handler (an ignored signal is left alone).
std::atomic<bool> g_installed[_NSIG];
// Open capture files; the handlers are in place while there is one.
std::mutex g_open_mu;
int g_open_files = 0;

// Every signal handled: the list above, then SIGRTMIN to SIGRTMAX (the C
// library keeps the real-time signals below SIGRTMIN for itself). Returns
// how many were written to `out`.
int handledSignals(int (&out)[_NSIG]) {
  int n = 0;
  for (int sig : kTerminatingSignals) out[n++] = sig;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < _NSIG; ++sig) out[n++] = sig;
  return n;
}

void removeTempFilesAndRedeliver(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  for (TempSlot& slot : g_temp_slots) {
    if (slot.state.load() == kSlotSet) ::unlinkat(slot.dir_fd, slot.name, 0);
  }
  if (sig > 0 && sig < _NSIG) {
    // A disposition is told by its handler, whatever its flags: SIG_DFL and
    // SIG_IGN mean the same with SA_SIGINFO set (the kernel disregards the
    // flag for them, and a library loaded before the program may have set
    // it). The two kinds of handler share their storage.
    const struct sigaction& before = g_previous[sig];
    if (before.sa_handler == SIG_DFL) {
      // Ends the process by this signal once the handler returns (the
      // signal is blocked until then).
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
      ::raise(sig);
    } else if (before.sa_handler == SIG_IGN) {
      // Ignored: nothing more to do.
    } else if ((before.sa_flags & SA_SIGINFO) != 0) {
      // As the kernel would have called it.
      before.sa_sigaction(sig, info, context);
    } else {
      before.sa_handler(sig);
    }
  }
  errno = saved_errno;
}

// Called with g_open_mu held, when the first capture file opens.
void installSignalHandlers() {
  int signals[_NSIG];
  const int count = handledSignals(signals);
  struct sigaction ours {};
  ours.sa_sigaction = removeTempFilesAndRedeliver;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  // One removal and redelivery at a time.
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < count; ++i) sigaddset(&ours.sa_mask, signals[i]);
  for (int i = 0; i < count; ++i) {
    const int sig = signals[i];
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) != 0) continue;
    if (before.sa_handler == SIG_IGN) continue;  // whatever the flags, as above
    g_previous[sig] = before;
    if (::sigaction(sig, &ours, nullptr) == 0) g_installed[sig].store(true);
  }
}

// Called with g_open_mu held, when the last capture file is gone.
void restoreSignalHandlers() {
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (!g_installed[sig].load()) continue;
    ::sigaction(sig, &g_previous[sig], nullptr);
    g_installed[sig].store(false);
  }
}

// A slot holding the file `name` in the directory open at `dir_fd` for the
// handler, or -1 when every slot is taken (the file is then only removed on
// the normal ways out).
int claimTempSlot(int dir_fd, const std::string& name) {
  if (name.size() >= sizeof g_temp_slots[0].name) return -1;
  for (int i = 0; i < kMaxTempSlots; ++i) {
    int expected = kSlotFree;
    if (!g_temp_slots[i].state.compare_exchange_strong(expected, kSlotFilling)) continue;
    g_temp_slots[i].dir_fd = dir_fd;
    std::memcpy(g_temp_slots[i].name, name.c_str(), name.size() + 1);
    g_temp_slots[i].state.store(kSlotSet);
    return i;
  }
  return -1;
}

void releaseTempSlot(int slot) {
  if (slot >= 0) g_temp_slots[slot].state.store(kSlotFree);
}

// The handlers stay in place while a capture file exists or is about to.
void holdSignalHandlers() {
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (g_open_files++ == 0) installSignalHandlers();
}

void releaseSignalHandlers() {
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (--g_open_files == 0) restoreSignalHandlers();
}

// Whether the directory at `dir` (the working directory when empty) is the
// one open at `dir_fd`.
bool sameDirectory(const std::string& dir, int dir_fd) {
  struct stat named {};
  struct stat opened {};
  return ::stat(dir.empty() ? "." : dir.c_str(), &named) == 0 && ::fstat(dir_fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace

CaptureFile::CaptureFile(std::string path, std::string dir, std::string name, int dir_fd,
                         std::string temp_name, int fd, int slot)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      name_(std::move(name)),
      dir_fd_(dir_fd),
      temp_name_(std::move(temp_name)),
      temp_path_(dir_ + temp_name_),
      fd_(fd),
      slot_(slot) {}

std::pair<std::unique_ptr<CaptureFile>, core::Error> CaptureFile::Create(const std::string& path) {
  auto fail = [&path](const std::string& reason) {
    return std::make_pair(std::unique_ptr<CaptureFile>(), core::Error::New("open " + path + ": " + reason));
  };
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Everything after this works relative to the directory as it is now, so
  // that a directory moved meanwhile neither keeps an unfinished file nor
  // takes the capture along.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(core::ErrnoText(errno));
  auto fail_closing = [&fail, dir_fd](const std::string& reason) {
    ::close(dir_fd);
    return fail(reason);
  };
  // A path that ends in "/" names a directory.
  if (name.empty()) return fail_closing(core::ErrnoText(EISDIR));
  // The name is the tool's own, partly from a server's answer, and the tool
  // usually runs as root: whatever was planted at that name is neither
  // followed nor opened. (A status read never blocks, whatever the file is.)
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail_closing(core::ErrnoText(ELOOP));
    if (S_ISDIR(st.st_mode)) return fail_closing(core::ErrnoText(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail_closing("not a regular file");
    if (isGuarded(st)) return fail_closing(kLogFileReason);
  } else if (errno != ENOENT) {
    return fail_closing(core::ErrnoText(errno));
  }
  // The handlers, and the name in its slot, are in place before the file
  // exists: a signal at any moment after the open finds it. (One that comes
  // before the open unlinks a name that is not there yet; the name is new
  // and random, so it is nobody else's.)
  holdSignalHandlers();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = ".capture-" + randomName() + ".tmp";
    const int slot = claimTempSlot(dir_fd, temp);
    int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return {
          std::unique_ptr<CaptureFile>(new CaptureFile(path, dir, name, dir_fd, std::move(temp), fd, slot)),
          core::Error()};
    }
    const int open_errno = errno;
    releaseTempSlot(slot);
    if (open_errno != EEXIST) {
      releaseSignalHandlers();
      return fail_closing(core::ErrnoText(open_errno));
    }
  }
  releaseSignalHandlers();
  return fail_closing(core::ErrnoText(EEXIST));
}

void CaptureFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  temp_name_.clear();
  temp_path_.clear();
  releaseTempSlot(slot_);
  slot_ = -1;
}

CaptureFile::~CaptureFile() {
  remove();
  ::close(dir_fd_);
  releaseSignalHandlers();
}

core::Error CaptureFile::Sync() {
  if (fd_ < 0) return {};
  core::Error err;
  if (::fsync(fd_) != 0) err = core::Error::New("flush " + path_ + ": " + core::ErrnoText(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !err) err = core::Error::New("close " + path_ + ": " + core::ErrnoText(errno));
  if (err) remove();
  return err;
}

core::Error CaptureFile::Commit() {
  if (core::Error err = Sync()) return err;
  if (temp_name_.empty()) return {};
  auto fail = [this](const std::string& reason) {
    core::Error err = core::Error::New("rename " + temp_path_ + " " + path_ + ": " + reason);
    remove();
    return err;
  };
  // The directory may have been moved, or another put at its name, since
  // the file was created: the capture would not be at its path.
  if (!sameDirectory(dir_, dir_fd_)) return fail(kDirectoryMovedReason);
  // The log file may have been put at the name since the file was created.
  struct stat st {};
  if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isGuarded(st)) {
    return fail(kLogFileReason);
  }
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    return fail(core::ErrnoText(errno));
  }
  temp_name_.clear();
  temp_path_.clear();
  releaseTempSlot(slot_);
  slot_ = -1;
  return {};
}

namespace {

// The number a capture file's header gives the data-link type of a capture
// handle, `data_link` (a DLT number of this platform): the LINKTYPE number,
// which is the same for most types but not for all (raw IP is DLT_RAW, 12 on
// Linux, and 101 in a file). libpcap keeps the table to itself; its own
// writer puts the number in the header, so the header it writes to memory
// for a handle of that type gives it. The error names a type that has no
// number in a file, or why libpcap could not be asked.
std::pair<uint32_t, core::Error> fileLinkType(int data_link) {
  auto [pcap, load_err] = Pcap();
  if (load_err) return {0, load_err};
  const std::string type = "link-layer type " + std::to_string(data_link);
  // Any snapshot length: only the link type is read back.
  pcap_t* dead = pcap->open_dead(data_link, 65535);
  if (dead == nullptr) return {0, core::Error::New(type + ": libpcap cannot make a handle of that type")};
  char* header = nullptr;
  size_t size = 0;
  FILE* memory = ::open_memstream(&header, &size);
  if (memory == nullptr) {
    const int open_errno = errno;
    pcap->close(dead);
    return {0, core::Error::New(type + ": " + core::ErrnoText(open_errno))};
  }
  pcap_dumper_t* dumper = pcap->dump_fopen(dead, memory);
  core::Error err;
  uint32_t number = 0;
  if (dumper == nullptr) {
    std::fclose(memory);
    err = core::Error::New(type + " has no number in capture files");
  } else {
    pcap->dump_close(dumper);  // closes `memory`, leaving the header in `header`
    // The header as libpcap writes it: in this machine's byte order, the
    // link type at offset 20.
    if (size >= 24) {
      std::memcpy(&number, header + 20, sizeof number);
    } else {
      err = core::Error::New(type + ": libpcap wrote no capture-file header");
    }
  }
  std::free(header);
  pcap->close(dead);
  return {number, err};
}

}  // namespace

// Creates the capture file with its header. The capture is written under a
// name of its own and renamed into place at the end, so that a run beside
// this one saving to the same path cannot cut it up; an uncommitted file is
// removed on the way out. Every path the engine is given is a name the
// capture step built from a host (what the user typed is only its base or
// directory). Returns the failure text and error, or nothing.
std::pair<std::string, core::Error> OpenCaptureFile(const std::string& pcap_path, int snaplen, int data_link,
                                                    std::unique_ptr<CaptureFile>& file,
                                                    std::unique_ptr<PcapFileWriter>& writer) {
  auto [created, file_err] = CaptureFile::Create(pcap_path);
  if (file_err) return {"failed to create pcap file: " + file_err.Message(), file_err};
  file = std::move(created);
  writer = std::make_unique<PcapFileWriter>(file->fd(), pcap_path);
  auto [link_type, type_err] = fileLinkType(data_link);
  if (type_err) return {"failed to write pcap header: " + type_err.Message(), type_err};
  if (core::Error err = writer->WriteFileHeader(static_cast<uint32_t>(snaplen), link_type)) {
    return {"failed to write pcap header: " + err.Message(), err};
  }
  return {};
}

}  // namespace vantrel::actions
