#include "diagnosis/actions/capture/capture_pcap.h"

#include "diagnosis/actions/capture/pcap_library.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vantrel::actions {
namespace {

std::string sockaddrText(const struct sockaddr* sa) {
  if (sa == nullptr) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
  }
  return {};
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
      return core::Error::New((name.empty() ? "write" : "write " + name) + ": " + errnoText(errno));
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

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::pair<std::vector<PcapDevice>, core::Error> ListPcapDevices() {
  auto [pcap, load_err] = Pcap();
  if (load_err) return {{}, load_err};
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap->findalldevs(&all, errbuf) == -1) return {{}, core::Error::New(errbuf)};
  std::vector<PcapDevice> devices;
  for (pcap_if_t* d = all; d != nullptr; d = d->next) {
    PcapDevice dev;
    dev.Name = d->name ? d->name : "";
    dev.Loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      dev.HasAddresses = true;
      std::string text = sockaddrText(a->addr);
      if (!text.empty()) dev.Addresses.push_back(std::move(text));
    }
    devices.push_back(std::move(dev));
  }
  pcap->freealldevs(all);
  return {std::move(devices), {}};
}

std::pair<pcap_t*, core::Error> OpenLiveHandle(const std::string& device, int snaplen, bool promiscuous) {
  auto [pcap, load_err] = Pcap();
  if (load_err) return {nullptr, load_err};
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap->create(device.c_str(), errbuf);
  if (p == nullptr) return {nullptr, core::Error::New(errbuf)};
  pcap->set_snaplen(p, snaplen);
  pcap->set_promisc(p, promiscuous ? 1 : 0);
  pcap->set_timeout(p, kPcapReadTimeoutMs);
  // Without immediate mode, packets still held in the kernel's buffer when
  // the deadline passes would be lost.
  pcap->set_immediate_mode(p, 1);
  int status = pcap->activate(p);
  if (status < 0) {
    // The wording of libpcap's own pcap_open_live.
    std::string msg;
    if (status == PCAP_ERROR) {
      msg = device + ": " + pcap->geterr(p);
    } else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
               status == PCAP_ERROR_PROMISC_PERM_DENIED) {
      msg = device + ": " + pcap->statustostr(status) + " (" + pcap->geterr(p) + ")";
    } else {
      msg = device + ": " + pcap->statustostr(status);
    }
    pcap->close(p);
    return {nullptr, core::Error::New(msg)};
  }
  if (pcap->setnonblock(p, 1, errbuf) == -1) {
    pcap->close(p);
    return {nullptr, core::Error::New(errbuf)};
  }
  return {p, {}};
}

core::Error SetHandleFilter(pcap_t* handle, const std::string& device, const std::string& filter) {
  auto [pcap, load_err] = Pcap();
  if (load_err) return load_err;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (pcap->lookupnet(device.c_str(), &net, &mask, errbuf) == -1) mask = PCAP_NETMASK_UNKNOWN;
  struct bpf_program prog {};
  if (pcap->compile(handle, &prog, filter.c_str(), 1, mask) == -1) {
    return core::Error::New(pcap->geterr(handle));
  }
  core::Error err;
  if (pcap->setfilter(handle, &prog) == -1) err = core::Error::New(pcap->geterr(handle));
  pcap->freecode(&prog);
  return err;
}

PacketSource::PacketSource(pcap_t* handle, int link_type, size_t capacity)
    : handle_(handle), link_type_(link_type), capacity_(capacity == 0 ? 1 : capacity) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PacketSource::~PacketSource() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PacketSource::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
  }
  if (reader_.joinable()) reader_.join();
}

core::Error PacketSource::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  return startLocked();
}

core::Error PacketSource::startLocked() {
  if (reader_.joinable() || closed_ || stopping_) return start_err_;
  try {
    reader_ = std::thread([this] { readLoop(); });
  } catch (const std::system_error& e) {
    // No reader, no packets: the queue is closed at once.
    start_err_ = core::Error::New("start packet reader thread: " + errnoText(e.code().value()));
    closed_ = true;
  }
  return start_err_;
}

core::Error PacketSource::ReadError() {
  std::lock_guard<std::mutex> lock(mu_);
  return read_err_;
}

PacketSource::Next PacketSource::NextPacket(std::chrono::steady_clock::time_point deadline,
                                            DecodedPacket& out) {
  std::unique_lock<std::mutex> lock(mu_);
  startLocked();
  bool ready = cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_ || stopping_; });
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    cv_.notify_all();  // room for the reader
    return Next::kPacket;
  }
  if (ready && (closed_ || stopping_)) return Next::kClosed;
  return Next::kDeadline;
}

void PacketSource::closeQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void PacketSource::readLoop() {
  // A handle exists, so libpcap is loaded.
  const PcapLibrary* pcap = Pcap().first;
  const int selectable = pcap->get_selectable_fd(handle_);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    struct pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    int rc = pcap->next_ex(handle_, &hdr, &data);
    if (rc == 1) {
      auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(hdr->ts.tv_sec) +
                                                      std::chrono::microseconds(hdr->ts.tv_usec));
      DecodedPacket pkt = DecodePacket(link_type_, data, hdr->caplen, hdr->len, ts);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return queue_.size() < capacity_ || stopping_; });
      if (stopping_) break;
      queue_.push_back(std::move(pkt));
      lock.unlock();
      cv_.notify_all();
    } else if (rc == 0) {
      // Nothing yet: wait until the handle is readable, at most one read
      // timeout, or until Stop wakes us.
      struct pollfd fds[2];
      int n = 0;
      if (selectable >= 0) fds[n++] = {selectable, POLLIN, 0};
      if (wake_fd_ >= 0) fds[n++] = {wake_fd_, POLLIN, 0};
      int timeout = selectable >= 0 ? kPcapReadTimeoutMs : 10;
      if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
        const int err = errno;
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_) read_err_ = core::Error::New("poll: " + errnoText(err));
        break;
      }
    } else {
      // The end of input (a capture file read to its end), or a read
      // error the reader cannot recover from: the latter is kept.
      if (rc != PCAP_ERROR_BREAK) {
        std::string text = pcap->geterr(handle_);
        if (text.empty()) text = pcap->statustostr(rc);
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_) read_err_ = core::Error::New(text);
      }
      break;
    }
  }
  closeQueue();
}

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
// table below (no allocation, no lock) and calls unlink, sigaction and
// raise, which are safe in a signal handler. Nothing here has a destructor,
// so the table stays valid while the process exits.

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
constexpr int kMaxTempSlots = 16;

enum SlotState : int { kSlotFree = 0, kSlotFilling = 1, kSlotSet = 2 };

struct TempSlot {
  std::atomic<int> state;
  char path[PATH_MAX];
};

TempSlot g_temp_slots[kMaxTempSlots];
// What each signal did before the first capture file was opened.
struct sigaction g_previous[kSignalCount];
// Which signals carry our handler (an ignored signal is left alone).
std::atomic<bool> g_installed[kSignalCount];
// Open capture files; the handlers are in place while there is one.
std::mutex g_open_mu;
int g_open_files = 0;

void removeTempFilesAndRedeliver(int sig) {
  const int saved_errno = errno;
  for (TempSlot& slot : g_temp_slots) {
    if (slot.state.load() == kSlotSet) ::unlink(slot.path);
  }
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kCleanupSignals[i] != sig) continue;
    const struct sigaction& before = g_previous[i];
    const bool siginfo = (before.sa_flags & SA_SIGINFO) != 0;
    if (!siginfo && before.sa_handler == SIG_DFL) {
      // Ends the process by this signal once the handler returns (the
      // signal is blocked until then).
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
      ::raise(sig);
    } else if (siginfo && before.sa_sigaction != nullptr) {
      before.sa_sigaction(sig, nullptr, nullptr);
    } else if (!siginfo && before.sa_handler != SIG_IGN) {
      before.sa_handler(sig);
    }
  }
  errno = saved_errno;
}

// Called with g_open_mu held, when the first capture file opens.
void installSignalHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction before {};
    if (::sigaction(kCleanupSignals[i], nullptr, &before) != 0) continue;
    const bool ignored = (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN;
    if (ignored) continue;
    g_previous[i] = before;
    struct sigaction ours {};
    ours.sa_handler = removeTempFilesAndRedeliver;
    ours.sa_flags = SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&ours.sa_mask, other);
    if (::sigaction(kCleanupSignals[i], &ours, nullptr) == 0) g_installed[i].store(true);
  }
}

// Called with g_open_mu held, when the last capture file is gone.
void restoreSignalHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (!g_installed[i].load()) continue;
    ::sigaction(kCleanupSignals[i], &g_previous[i], nullptr);
    g_installed[i].store(false);
  }
}

// A slot holding `path` for the handler, or -1 when every slot is taken or
// the path does not fit (the file is then only removed on the normal ways
// out).
int claimTempSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxTempSlots; ++i) {
    int expected = kSlotFree;
    if (!g_temp_slots[i].state.compare_exchange_strong(expected, kSlotFilling)) continue;
    std::memcpy(g_temp_slots[i].path, path.c_str(), path.size() + 1);
    g_temp_slots[i].state.store(kSlotSet);
    return i;
  }
  return -1;
}

void releaseTempSlot(int slot) {
  if (slot >= 0) g_temp_slots[slot].state.store(kSlotFree);
}

}  // namespace

CaptureFile::CaptureFile(std::string path, std::string temp_path, int fd)
    : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd) {
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (g_open_files++ == 0) installSignalHandlers();
  slot_ = claimTempSlot(temp_path_);
}

std::pair<std::unique_ptr<CaptureFile>, core::Error> CaptureFile::Create(const std::string& path) {
  auto fail = [&path](const std::string& reason) {
    return std::make_pair(std::unique_ptr<CaptureFile>(), core::Error::New("open " + path + ": " + reason));
  };
  // The name is the tool's own, partly from a server's answer, and the tool
  // usually runs as root: whatever was planted at that name is neither
  // followed nor opened. (lstat never blocks, whatever the file is.)
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(errnoText(ELOOP));
    if (S_ISDIR(st.st_mode)) return fail(errnoText(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  } else if (errno != ENOENT) {
    return fail(errnoText(errno));
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + ".capture-" + randomName() + ".tmp";
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0)
      return {std::unique_ptr<CaptureFile>(new CaptureFile(path, std::move(temp), fd)), core::Error()};
    if (errno != EEXIST) return fail(errnoText(errno));
  }
  return fail(errnoText(EEXIST));
}

void CaptureFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  releaseTempSlot(slot_);
  slot_ = -1;
}

CaptureFile::~CaptureFile() {
  remove();
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (--g_open_files == 0) restoreSignalHandlers();
}

core::Error CaptureFile::Sync() {
  if (fd_ < 0) return {};
  core::Error err;
  if (::fsync(fd_) != 0) err = core::Error::New("flush " + path_ + ": " + errnoText(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !err) err = core::Error::New("close " + path_ + ": " + errnoText(errno));
  if (err) remove();
  return err;
}

core::Error CaptureFile::Commit() {
  if (core::Error err = Sync()) return err;
  if (temp_path_.empty()) return {};
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    core::Error err = core::Error::New("rename " + temp_path_ + " " + path_ + ": " + errnoText(errno));
    remove();
    return err;
  }
  temp_path_.clear();
  releaseTempSlot(slot_);
  slot_ = -1;
  return {};
}

}  // namespace vantrel::actions
