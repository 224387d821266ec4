#include "diagnosis/actions/capture/capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "diagnosis/actions/capture/capture_report.h"
#include "diagnosis/actions/capture/frames.h"
#include "diagnosis/actions/capture/loopback_capture.h"
#include "diagnosis/core/guarded_files.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/core/strings.h"
#include "support/files.h"
#include "support/own_world.h"

namespace vantrel::actions {
namespace {

using testframes::At;
using testframes::Bytes;

// The classic format byte for byte: header, then one record per packet.
TEST(PcapFileWriterTest, ClassicFormatBytes) {
  testframes::TempDir dir;
  const std::string path = dir.file("one.pcap");
  const Bytes frame{1, 2, 3, 4, 5};
  ASSERT_EQ(testframes::WriteCaptureFile(path, {{At(123456), frame}}), "");
  const std::string got = vantrel::testing::ReadFile(path);
  const Bytes want{0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4,    0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0x40, 0x06, 0,    0,    1,    0,    0,    0,                          // header
                   0x25, 0x7d, 0x93, 0x65, 0x40, 0xe2, 0x01, 0, 5, 0, 0, 0, 5, 0, 0, 0,  // record
                   1,    2,    3,    4,    5};
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

TEST(PcapFileWriterTest, WriteErrorNamesTheFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  PcapFileWriter w(fds[1], "/x/out.pcap");
  EXPECT_EQ(w.WriteFileHeader(1600, 1).Message(), "write /x/out.pcap: broken pipe");
  ::close(fds[1]);
}

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Names in the directory, "." and ".." aside; none when it cannot be read
// (a death test's child passes over the checks of the cases before its own).
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A Unix socket bound at `path`, for as long as the object lives.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

enum class There {
  kNothing,
  kFile,
  kLinkToFile,
  kDanglingLink,
  kLinkToDirectory,
  kDirectory,
  kFifo,
  kSocket
};

// Puts `what` at `path`; a link points at `target`. False when it could not.
bool plant(There what, const std::string& path, const std::string& target, const std::string& contents,
           std::unique_ptr<BoundSocket>* socket) {
  std::filesystem::remove_all(path);
  std::filesystem::remove_all(target);
  switch (what) {
    case There::kNothing:
      return true;
    case There::kFile:
      std::ofstream(path) << contents;
      return true;
    case There::kLinkToFile:
      std::ofstream(target) << contents;
      std::filesystem::create_symlink(target, path);
      return true;
    case There::kDanglingLink:
      std::filesystem::create_symlink(target, path);
      return true;
    case There::kLinkToDirectory:
      std::filesystem::create_directory(target);
      std::filesystem::create_symlink(target, path);
      return true;
    case There::kDirectory:
      return std::filesystem::create_directory(path);
    case There::kFifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case There::kSocket:
      *socket = std::make_unique<BoundSocket>(path);
      return (*socket)->ok();
  }
  return false;
}

// What is at the capture name when the run starts: nothing or an earlier
// capture is fine, and the new capture appears there only once committed;
// anything else is refused at once, without following a link or opening a
// FIFO (which would block the run), and is left as it was.
TEST(CaptureFileTest, CreatesOrReplacesButNeverFollowsALinkNorOpensAnythingElse) {
  testframes::TempDir dir;
  const std::string path = dir.file("capture_registry.test_0.pcap");
  const std::string target = dir.file("target");
  const std::string kept = "precious contents\n";
  const std::string loop = "open " + path + ": too many levels of symbolic links";
  struct Case {
    const char* name;
    There at;
    std::string refusal;  // "" when the capture is written
  };
  const std::vector<Case> cases = {
      {"nothing there: created", There::kNothing, ""},
      {"an earlier capture: replaced", There::kFile, ""},
      {"link to a file", There::kLinkToFile, loop},
      {"link to nothing", There::kDanglingLink, loop},
      {"link to a directory", There::kLinkToDirectory, loop},
      {"a directory", There::kDirectory, "open " + path + ": is a directory"},
      {"a FIFO", There::kFifo, "open " + path + ": not a regular file"},
      {"a socket", There::kSocket, "open " + path + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BoundSocket> socket;
    ASSERT_TRUE(plant(c.at, path, target, kept, &socket));
    const auto before = listDir(dir.path());

    auto [file, err] = CaptureFile::Create(path);
    if (!c.refusal.empty()) {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(err.Message(), c.refusal);
      EXPECT_EQ(listDir(dir.path()), before);  // nothing made, nothing removed
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      const bool link =
          c.at == There::kLinkToFile || c.at == There::kDanglingLink || c.at == There::kLinkToDirectory;
      EXPECT_EQ(S_ISLNK(st.st_mode), link);
      if (c.at == There::kLinkToFile) {
        EXPECT_EQ(vantrel::testing::ReadFile(target), kept);
      }
      if (c.at == There::kDanglingLink) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
      }
      if (c.at == There::kLinkToDirectory) {
        EXPECT_TRUE(std::filesystem::is_empty(target));
      }
      continue;
    }
    ASSERT_NE(file, nullptr) << err.Message();
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    // Until the capture is complete the name keeps what it held.
    EXPECT_EQ(vantrel::testing::ReadFile(path), c.at == There::kFile ? kept : "");
    EXPECT_EQ(std::filesystem::exists(path), c.at == There::kFile);
    EXPECT_FALSE(file->Commit());
    EXPECT_EQ(vantrel::testing::ReadFile(path), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~currentUmask());
    file.reset();
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"capture_registry.test_0.pcap"});
  }
}

// What appears at the name while the capture runs: the commit puts the
// capture in place of a file, a link (whose target stays as it was) or a
// FIFO, without blocking; a directory keeps its place and the commit fails.
// A capture never committed leaves no file behind.
TEST(CaptureFileTest, CommitReplacesWhateverIsNotADirectory) {
  testframes::TempDir dir;
  const std::string path = dir.file("capture_registry.test_1.pcap");
  const std::string target = dir.file("target");
  const std::string kept = "precious contents\n";
  struct Case {
    const char* name;
    There at;
    bool commit;
  };
  const std::vector<Case> cases = {
      {"a file", There::kFile, true},           {"a link to a file", There::kLinkToFile, true},
      {"a FIFO", There::kFifo, true},           {"a directory", There::kDirectory, true},
      {"never committed", There::kFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    auto [file, err] = CaptureFile::Create(path);
    ASSERT_NE(file, nullptr) << err.Message();
    const std::string temp = file->temp_path();
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    std::unique_ptr<BoundSocket> socket;
    ASSERT_TRUE(plant(c.at, path, target, kept, &socket));
    if (!c.commit) {
      file.reset();
      EXPECT_EQ(vantrel::testing::ReadFile(path), kept);
    } else if (c.at == There::kDirectory) {
      EXPECT_EQ(file->Commit().Message(), "rename " + temp + " " + path + ": is a directory");
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
      EXPECT_FALSE(file->Commit());
      EXPECT_FALSE(std::filesystem::is_symlink(path));
      EXPECT_EQ(vantrel::testing::ReadFile(path), "new");
      if (c.at == There::kLinkToFile) {
        EXPECT_EQ(vantrel::testing::ReadFile(target), kept);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(temp));
    std::filesystem::remove_all(target);
  }
}

// The log file being written is never replaced by a capture, whichever of
// its names the capture is given and whether it is at the name when the
// capture starts or is put there before the capture is renamed into place;
// the refusal names the file. A file that is not, or no longer, the log is
// replaced as usual.
TEST(CaptureFileTest, NeverReplacesTheLogFile) {
  testframes::TempDir dir;
  const std::string path = dir.file("capture_registry.test_0.pcap");
  const std::string log = dir.file("run.log");
  const std::string report = "the report\n";
  enum class Log { kAtTheName, kLinkedAtTheName, kMovedThereBeforeTheRename, kReleased };
  struct Case {
    const char* name;
    Log how;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"the log at the name", Log::kAtTheName, true},
      {"a hard link of the log at the name", Log::kLinkedAtTheName, true},
      {"the log moved to the name while capturing", Log::kMovedThereBeforeTheRename, true},
      {"a log that is closed", Log::kReleased, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(log);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    std::optional<core::GuardedFile> guard(std::in_place, fd);
    if (c.how == Log::kReleased) guard.reset();
    if (c.how == Log::kAtTheName || c.how == Log::kReleased) {
      ASSERT_EQ(::rename(log.c_str(), path.c_str()), 0);
    }
    if (c.how == Log::kLinkedAtTheName) {
      ASSERT_EQ(::link(log.c_str(), path.c_str()), 0);
    }

    auto [file, err] = CaptureFile::Create(path);
    if (c.how == Log::kMovedThereBeforeTheRename) {
      ASSERT_NE(file, nullptr) << err.Message();
      const std::string temp = file->temp_path();
      ASSERT_EQ(::write(file->fd(), "capture", 7), 7);
      ASSERT_EQ(::rename(log.c_str(), path.c_str()), 0);
      EXPECT_EQ(file->Commit().Message(), "rename " + temp + " " + path + ": is the log file of this run");
      EXPECT_FALSE(std::filesystem::exists(temp));
    } else if (c.refused) {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(err.Message(), "open " + path + ": is the log file of this run");
    } else {
      ASSERT_NE(file, nullptr) << err.Message();
      ASSERT_EQ(::write(file->fd(), "capture", 7), 7);
      EXPECT_FALSE(file->Commit());
    }
    file.reset();
    EXPECT_EQ(vantrel::testing::ReadFile(path), c.refused ? report : "capture");
    ::close(fd);
  }
}

// The capture's directory moved while the capture runs: the capture lands
// at its path only when the path still names the directory it was written
// in; otherwise the commit fails by name. Either way no unfinished file
// stays behind, in the moved directory or at its old name.
TEST(CaptureFileTest, DirectoryMovedDuringTheCapture) {
  testframes::TempDir top;
  const std::string dir = top.file("captures");
  const std::string moved = top.file("captures.old");
  const std::string path = dir + "/capture_registry.test_0.pcap";
  enum class Then { kNothing, kNewDirectory, kMovedBack };
  struct Case {
    const char* name;
    Then then;    // what happens at the old name after the move
    bool commit;  // else the file is dropped
  };
  const std::vector<Case> cases = {
      {"moved away", Then::kNothing, true},
      {"moved, a new directory at its name", Then::kNewDirectory, true},
      {"moved and moved back", Then::kMovedBack, true},
      {"moved away, never committed", Then::kNothing, false},
  };
  const std::string refusal = ": the directory was moved or replaced during the capture";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(moved);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    auto [file, err] = CaptureFile::Create(path);
    ASSERT_NE(file, nullptr) << err.Message();
    const std::string temp = file->temp_path();
    ASSERT_EQ(::write(file->fd(), "capture", 7), 7);
    ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
    if (c.then == Then::kNewDirectory) {
      ASSERT_TRUE(std::filesystem::create_directory(dir));
    }
    if (c.then == Then::kMovedBack) {
      ASSERT_EQ(::rename(moved.c_str(), dir.c_str()), 0);
    }
    if (!c.commit) {
      file.reset();
    } else if (c.then == Then::kMovedBack) {
      EXPECT_FALSE(file->Commit());
    } else {
      EXPECT_EQ(file->Commit().Message(), "rename " + temp + " " + path + refusal);
    }
    file.reset();
    if (c.then == Then::kMovedBack) {
      EXPECT_EQ(listDir(dir), std::vector<std::string>{"capture_registry.test_0.pcap"});
      EXPECT_EQ(vantrel::testing::ReadFile(path), "capture");
      continue;
    }
    EXPECT_EQ(listDir(moved), std::vector<std::string>{});
    if (c.then == Then::kNewDirectory) {
      EXPECT_EQ(listDir(dir), std::vector<std::string>{});
    }
  }
}

// The link type in a capture file's header, as a little-endian number at
// offset 20; -1 when the file is shorter.
int64_t headerLinkType(const std::string& path) {
  const std::string got = vantrel::testing::ReadFile(path);
  if (got.size() < 24) return -1;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(got[20 + i]);
  return v;
}

// The header names a capture handle's data-link type by its number in
// capture files, which differs from this platform's number for some types
// (raw IP above all: a tun or WireGuard device), and libpcap reads the type
// back; a type that has no number in a file fails the header and leaves no
// file.
TEST(CaptureFileTest, HeaderNamesTheLinkTypeByItsFileNumber) {
  testframes::TempDir dir;
  const std::string path = dir.file("capture_registry.test_0.pcap");
  struct Case {
    int data_link;
    int64_t in_file;  // -1: refused
  };
  const std::vector<Case> cases = {
      {DLT_NULL, 0},        {DLT_EN10MB, 1}, {DLT_RAW, 101},  {DLT_ATM_RFC1483, 100}, {DLT_LOOP, 108},
      {DLT_LINUX_SLL, 113}, {DLT_IPV4, 228}, {DLT_IPV6, 229}, {DLT_LINUX_SLL2, 276},  {14, -1},
      {100000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("data link " + std::to_string(c.data_link));
    std::filesystem::remove(path);
    std::unique_ptr<CaptureFile> file;
    std::unique_ptr<PcapFileWriter> writer;
    auto [text, err] = OpenCaptureFile(path, 1600, c.data_link, file, writer);
    if (c.in_file < 0) {
      const std::string why =
          "link-layer type " + std::to_string(c.data_link) + " has no number in capture files";
      EXPECT_EQ(err.Message(), why);
      EXPECT_EQ(text, "failed to write pcap header: " + why);
      file.reset();
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(err) << text;
    ASSERT_FALSE(file->Commit());
    EXPECT_EQ(headerLinkType(path), c.in_file);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(p), c.data_link);
    pcap_close(p);
  }
}

// Files this process writes grow no larger than `bytes`, as on a disk that
// fills up: a write across the limit stops short, the next one fails.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

// Reads a capture file to its end with libpcap: the number of records, and
// the reader's complaint when it stopped early.
std::pair<int, std::string> readRecords(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) return {0, errbuf};
  int n = 0;
  struct pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p, &hdr, &data)) == 1) ++n;
  std::string complaint = rc == PCAP_ERROR_BREAK ? "" : pcap_geterr(p);
  pcap_close(p);
  return {n, complaint};
}

// tshark's verdict on a file: its standard error and exit status.
std::pair<std::string, int> tsharkRead(const std::string& path) {
  std::string cmd = "tshark -n -r '" + path + "' 2>&1 >/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {"popen failed", -1};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int status = ::pclose(f);
  return {out, status};
}

// Two runs saving to the same name at once, their writes interleaved: each
// commit leaves one whole capture at the name, never a mix of the two.
TEST(CaptureFileTest, TwoWritersOfOneNameEachLeaveAWholeCapture) {
  testframes::TempDir dir;
  const std::string path = dir.file("capture_registry.test_0.pcap");
  const Bytes frame_a(60, 0xaa);
  const Bytes frame_b(90, 0xbb);
  auto [a, a_err] = CaptureFile::Create(path);
  ASSERT_NE(a, nullptr) << a_err.Message();
  PcapFileWriter wa(a->fd(), path);
  ASSERT_FALSE(wa.WriteFileHeader(1600, 1));
  ASSERT_FALSE(wa.WritePacket(At(1), frame_a.data(), 60, 60));
  auto [b, b_err] = CaptureFile::Create(path);
  ASSERT_NE(b, nullptr) << b_err.Message();
  EXPECT_NE(a->temp_path(), b->temp_path());
  PcapFileWriter wb(b->fd(), path);
  ASSERT_FALSE(wb.WriteFileHeader(1600, 1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(wa.WritePacket(At(2 + i), frame_a.data(), 60, 60));
    ASSERT_FALSE(wb.WritePacket(At(2 + i), frame_b.data(), 90, 90));
  }
  ASSERT_FALSE(wb.WritePacket(At(9), frame_b.data(), 90, 90));

  ASSERT_FALSE(a->Commit());
  EXPECT_EQ(readRecords(path), std::make_pair(4, std::string()));
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 4 * (16 + 60));
  ASSERT_FALSE(b->Commit());
  EXPECT_EQ(readRecords(path), std::make_pair(4, std::string()));
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 4 * (16 + 90));
  const std::string got = vantrel::testing::ReadFile(path);
  EXPECT_EQ(got.find('\xaa'), std::string::npos);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"capture_registry.test_0.pcap"});
}

// A disk that fills during a capture: the file keeps its whole records and
// nothing after them, even once there is room again; every packet is still
// analysed, and the first packet not written gets the one warning (a file
// whose header failed is the header's error, and warns of no packet).
TEST(PcapFileWriterTest, FullDiskLeavesWholeRecordsOnly) {
  testframes::TempDir dir;
  std::vector<testframes::Frame> frames;
  for (int i = 0; i < 6; ++i) {
    frames.push_back({At(i), testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 6,
                                                                  testframes::TCP(40000, 443, "A")))});
  }
  const std::string in = dir.file("in.pcap");
  ASSERT_EQ(testframes::WriteCaptureFile(in, frames), "");
  constexpr rlim_t kHeader = 24;
  constexpr rlim_t kRecord = 16 + 60;

  struct Case {
    const char* name;
    rlim_t limit;
    int whole;  // records that fit; -1: not even the file header
    std::string file = "out.pcap";
    // The warning's name of the file: on one line, with nothing hidden.
    std::string shown = "out.pcap";
  };
  const std::vector<Case> cases = {
      {"inside the file header", 10, -1},
      {"inside a record's own header", kHeader + 2 * kRecord + 5, 2},
      {"inside a packet's bytes", kHeader + 3 * kRecord + 40, 3},
      {"on a record's end", kHeader + 4 * kRecord, 4},
      {"a name with a line break and an override", kHeader + 4 * kRecord, 4,
       "out\n\xe2\x80\xae"
       "pacp.pcap",
       "out\\n\\u202epacp.pcap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.file);
    auto [file, open_err] = CaptureFile::Create(out);
    ASSERT_NE(file, nullptr) << open_err.Message();
    PcapFileWriter w(file->fd(), out);
    const std::string why = "write " + out + ": file too large";
    const std::string shown_why = "write " + dir.file(c.shown) + ": file too large";
    std::ostringstream out_text, err_text;
    PcapCaptureResult r;
    {
      ScopedFileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      core::ScopedStdio stdio(&out_text, &err_text);
      EXPECT_EQ(w.WriteFileHeader(1600, 1).Message(), c.whole < 0 ? why : "");
      r = testframes::AnalyzeCaptureFile(in, {"192.0.2.10"}, 1000, &w);
    }
    const size_t written = c.whole < 0 ? 0 : static_cast<size_t>(c.whole);
    EXPECT_EQ(r.Packets.size(), frames.size());
    EXPECT_EQ(err_text.str(),
              c.whole < 0 ? "" : "Warning: failed to write packet to pcap file: " + shown_why + "\n");

    // Room again: still nothing is written.
    EXPECT_EQ(w.WritePacket(frames[0].Time, frames[0].Data.data(), 60, 60).Message(), why);
    ASSERT_FALSE(file->Commit());
    const size_t want_size = c.whole < 0 ? 0 : kHeader + written * kRecord;
    EXPECT_EQ(std::filesystem::file_size(out), want_size);
    if (c.whole < 0) continue;

    EXPECT_EQ(readRecords(out), std::make_pair(c.whole, std::string()));
    if (::access("/usr/bin/tshark", X_OK) == 0) {
      auto [complaint, status] = tsharkRead(out);
      EXPECT_EQ(complaint.find("cut short"), std::string::npos) << complaint;
      EXPECT_EQ(status, 0) << complaint;
    }
  }
}

// More packets than the limit: the loop ends when the one over the limit
// arrives; that one is neither analysed nor written.
TEST(PacketLoopTest, PacketLimit) {
  testframes::TempDir dir;
  std::vector<testframes::Frame> frames;
  for (int i = 0; i < 1001; ++i) {
    frames.push_back({At(i), testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 6,
                                                                  testframes::TCP(40000, 443, "A")))});
  }
  const std::string in = dir.file("in.pcap");
  ASSERT_EQ(testframes::WriteCaptureFile(in, frames), "");
  const std::string copy = dir.file("copy.pcap");
  int fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  PcapFileWriter w(fd, copy);
  ASSERT_FALSE(w.WriteFileHeader(1600, 1));
  PcapCaptureResult r = testframes::AnalyzeCaptureFile(in, {"192.0.2.10"}, 1000, &w);
  ::close(fd);
  EXPECT_EQ(r.Packets.size(), 1000u);
  EXPECT_EQ(r.PacketStats.TotalPackets, 1000);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 24 + 1000 * (16 + 60));

  // No limit: every packet.
  EXPECT_EQ(testframes::AnalyzeCaptureFile(in, {}, 0).Packets.size(), 1001u);
}

TEST(CaptureTest, BuildBPFFilter) {
  EXPECT_EQ(buildBPFFilter({"192.0.2.10", "192.0.2.11"}), "host 192.0.2.10 or host 192.0.2.11");
  EXPECT_EQ(buildBPFFilter({"2001:db8::1"}), "host 2001:db8::1");
  EXPECT_EQ(buildBPFFilter({}), "tcp port 443 or tcp port 80 or udp port 53");
}

// The devices a run captures on: those of the targets' routes, each once,
// in the targets' order; without any route, the first non-loopback device
// with an address, then the first non-loopback device.
TEST(CaptureTest, ChooseInterfaces) {
  const PcapDevice lo{"lo", true, {"127.0.0.1", "::1"}, true};
  const PcapDevice wlo1{"wlo1", false, {"192.168.1.5"}, true};
  const PcapDevice eth0{"eth0", false, {"10.0.0.2", "fe80::1"}, true};
  const PcapDevice bare{"eth1", false, {}, false};
  const PcapDevice any{"any", false, {}, false};
  const RouteDevice route_lo{"lo", 1}, route_eth0{"eth0", 2}, route_wlo1{"wlo1", 3};
  struct Case {
    const char* name;
    std::vector<RouteDevice> routes;
    std::vector<PcapDevice> devices;
    std::string want;  // the report's names; empty: no device
  };
  const std::vector<Case> cases = {
      {"a route through loopback", {route_lo}, {eth0, lo}, "lo"},
      {"a route through wlo1", {route_wlo1}, {lo, eth0, wlo1}, "wlo1"},
      {"two families, two devices, in target order", {route_eth0, route_lo, route_eth0}, {}, "eth0, lo"},
      {"no route: first non-loopback with addresses", {}, {lo, any, wlo1, eth0}, "wlo1"},
      {"no route, no addresses", {}, {lo, any, bare}, "any"},
      {"no route, only loopback", {}, {lo}, ""},
      {"no route, no devices", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [devices, err] = chooseInterfaces(c.routes, c.devices);
    EXPECT_EQ(deviceNames(devices), c.want);
    EXPECT_EQ(err.Message(), c.want.empty() ? "no suitable network interface found" : "");
  }
  // A configured name is taken as it is.
  const std::vector<RouteDevice> configured = {{"nosuchdev0", 0}};
  EXPECT_EQ(selectInterface("nosuchdev0", {}).first, configured);
}

// One device is opened itself, with the hosts' filter; several are taken
// from the "any" device, whose filter keeps only their packets.
TEST(CaptureTest, CaptureHandleAndFilterOfTheDevices) {
  const core::TextList ips = {"192.0.2.10", "2001:db8::1"};
  struct Case {
    const char* name;
    std::vector<RouteDevice> devices;
    std::string handle;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {"one device", {{"eth0", 2}}, "eth0", "host 192.0.2.10 or host 2001:db8::1"},
      {"a configured device", {{"eth9", 0}}, "eth9", "host 192.0.2.10 or host 2001:db8::1"},
      {"two devices",
       {{"eth0", 2}, {"wg0", 7}},
       "any",
       "(ifindex 2 or ifindex 7) and (host 192.0.2.10 or host 2001:db8::1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captureHandleDevice(c.devices), c.handle);
    EXPECT_EQ(buildCaptureFilter(c.devices, ips), c.filter);
  }
}

TEST(CaptureTest, ResolveDomainsToIPs) {
  struct Case {
    const char* name;
    core::TextList hosts;
    core::TextList want;
  };
  const std::vector<Case> cases = {
      {"literals keep order, repeats dropped",
       {"192.0.2.7", "2001:db8::7", "192.0.2.7", "[2001:db8::7]:5000"},
       {"192.0.2.7", "2001:db8::7"}},
      {"a port is not part of the name", {"192.0.2.8:5000"}, {"192.0.2.8"}},
      {"nor is a zone, in either spelling", {"[fe80::5%25lo]:5000", "[fe80::6%lo]"}, {"fe80::5", "fe80::6"}},
      {"failed lookups are skipped", {"no-such-host.invalid", "192.0.2.9"}, {"192.0.2.9"}},
      {"nothing", {"no-such-host.invalid", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveDomainsToIPs(c.hosts), c.want);
  }
}

// Each target with the port its traffic goes to and, for a link-local
// address, the zone it leaves by.
TEST(CaptureTest, ResolveCaptureTargets) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<CaptureTarget> want;
  };
  const std::vector<Case> cases = {
      {"no port: 443", "192.0.2.7", {{"192.0.2.7", 443, ""}}},
      {"the host's port", "192.0.2.7:5000", {{"192.0.2.7", 5000, ""}}},
      {"an empty port, or one no request goes to: 443", "192.0.2.7:", {{"192.0.2.7", 443, ""}}},
      {"a port out of range", "192.0.2.7:70000", {{"192.0.2.7", 443, ""}}},
      {"a zone as a URL writes it", "[fe80::5%25tun0]:8443", {{"fe80::5", 8443, "tun0"}}},
      {"a zone as the C library reads it", "[fe80::5%tun0]", {{"fe80::5", 443, "tun0"}}},
      {"a zone by number", "[fe80::5%252]", {{"fe80::5", 443, "2"}}},
      {"the zone of an address that is not link-local", "[2001:db8::5%25tun0]", {{"2001:db8::5", 443, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CaptureTarget> got = resolveCaptureTargets({c.host});
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Address, c.want[i].Address);
      EXPECT_EQ(got[i].Port, c.want[i].Port);
      EXPECT_EQ(got[i].Zone, c.want[i].Zone);
    }
  }
}

TEST(CaptureTest, UnresolvableHostFailsBeforeOpeningADevice) {
  testframes::TempDir dir;
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"no-such-host.invalid"};
  cfg.TriggerHTTPS = false;
  bool said_ready = false;
  cfg.OnReady = [&said_ready] { said_ready = true; };
  const std::string path = dir.file("never.pcap");
  auto [run, err] = RunPcapCaptureWithSave(cfg, path);
  EXPECT_FALSE(said_ready);
  if (!IsPcapAvailable().first) GTEST_SKIP() << "capture unavailable: " << IsPcapAvailable().second.Message();
  EXPECT_EQ(err.Message(), "failed to resolve any target domains to IPs");
  EXPECT_EQ(run.Error, "failed to resolve any target domains to IPs");
  EXPECT_EQ(run.Interface, "");
  EXPECT_FALSE(run.Success);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// A live run on the loopback device, with traffic of our own (the trigger
// is off: nothing leaves loopback).
TEST(CaptureLiveTest, LoopbackHandshakeIsCapturedAndSaved) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // An address of its own, so that loopback traffic of tests running
  // beside this one stays out of the capture.
  addr.sin_addr.s_addr = htonl(0x7f00004d);  // 127.0.0.77
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The client connects once the capture says it is taking packets; a run
  // that fails before that lets it go without connecting.
  std::promise<bool> ready;
  std::thread client([addr, capturing = ready.get_future()]() mutable {
    if (capturing.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !capturing.get()) return;
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const char hello[] = {22, 3, 1, 0, 1, 1};
      (void)::send(c, hello, sizeof hello, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(c);
  });

  testframes::TempDir dir;
  const std::string path = dir.file("lo.pcap");
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"127.0.0.77"};
  cfg.Duration = std::chrono::seconds(2);
  cfg.TriggerHTTPS = false;
  bool said_ready = false;
  cfg.OnReady = [&] {
    said_ready = true;
    ready.set_value(true);
  };
  auto [run, err] = RunPcapCaptureWithSave(cfg, path);
  if (!said_ready) ready.set_value(false);
  client.join();
  ::close(srv);

  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(run.Success);
  EXPECT_EQ(run.Interface, "lo");  // the device that carries the route
  EXPECT_EQ(run.TargetIPs, core::TextList{"127.0.0.77"});
  EXPECT_GE(run.Duration, std::chrono::seconds(2));
  EXPECT_GE(run.Analysis.TCPHandshakeSucceeded, 1);
  EXPECT_GE(run.PacketStats.TLSPackets, 1);
  EXPECT_EQ(run.Analysis.Diagnosis, "Connection appears normal. TCP handshake completed successfully.");

  // The file reads back with the same packets.
  PcapCaptureResult again = testframes::AnalyzeCaptureFile(path, run.TargetIPs);
  EXPECT_EQ(again.Error, "");
  EXPECT_EQ(again.Packets.size(), run.Packets.size());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(CaptureLiveTest, CaptureFileInMissingDirectory) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"127.0.0.1"};
  cfg.TriggerHTTPS = false;
  auto [run, err] = RunPcapCaptureWithSave(cfg, "/nonexistent-vantrel-dir/out.pcap");
  EXPECT_EQ(err.Message(), "open /nonexistent-vantrel-dir/out.pcap: no such file or directory");
  EXPECT_EQ(run.Error,
            "failed to create pcap file: open /nonexistent-vantrel-dir/out.pcap: no such file or "
            "directory");
  EXPECT_EQ(run.Duration.count(), 0);
  EXPECT_FALSE(run.Success);
}

TEST(CaptureLiveTest, BadDeviceAndBadFilterErrors) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"127.0.0.1"};
  cfg.TriggerHTTPS = false;
  cfg.Interface = "nosuchdev0";
  auto [run, err] = RunPcapCaptureWithSave(cfg, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(run.Error,
            "failed to open interface nosuchdev0: " + err.Message() + " (may require root privileges)");
  EXPECT_EQ(err.Message().rfind("nosuchdev0: ", 0), 0u) << err.Message();

  auto [h, open_err] = OpenLiveHandle("lo", 1600, false);
  ASSERT_FALSE(open_err);
  core::Error ferr = SetHandleFilter(h, "lo", "host not-an-address(");
  EXPECT_TRUE(ferr);
  EXPECT_FALSE(SetHandleFilter(h, "lo", buildBPFFilter({"127.0.0.1", "::1"})));
  pcap_close(h);
}

// The host's record: report text always, file and count only on success.
TEST(CaptureLiveTest, CaptureResultOfAFailedRun) {
  auto [res, err] = RunPcapCaptureForDomainWithOptions("no-such-host.invalid", "/tmp/never-written.pcap");
  ASSERT_TRUE(err);
  EXPECT_EQ(res.Command, "Packet capture for no-such-host.invalid");
  EXPECT_EQ(res.Error, "pcap capture failed: " + err.Message());
  EXPECT_EQ(res.PcapFile, "");
  EXPECT_EQ(res.PacketCount, 0);
  EXPECT_NE(res.Output.find("[Error]\n  "), std::string::npos);
  EXPECT_NE(res.Output.find("  Target Domains: no-such-host.invalid\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::actions

namespace vantrel::actions {
namespace {

// How long each request of the senders below may take: far more than any
// stop needs, even on a busy machine. A stop that waited for the request's
// own limit would return no sooner than this after the sender's start.
constexpr std::chrono::seconds kSenderRequestLimit{60};

// The child of SenderStopsMidRequest: a sender connected to a server that
// never says a word is stopped long before its request's own limit, joined,
// and the process then exits cleanly.
[[noreturn]] void stopSenderMidRequest() {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 4) != 0 ||
      ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::_Exit(3);
  }
  const auto started = std::chrono::steady_clock::now();
  {
    BackgroundSender sender(kSenderRequestLimit);
    sender.Start({"127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
    // The sender's connection waits in the backlog: it is mid-request.
    struct pollfd pfd = {srv, POLLIN, 0};
    const int waited_ms = static_cast<int>(std::chrono::milliseconds(kSenderRequestLimit).count());
    if (::poll(&pfd, 1, waited_ms) != 1) std::_Exit(4);
    sender.Stop();
  }
  if (std::chrono::steady_clock::now() - started >= kSenderRequestLimit) std::_Exit(5);
  std::exit(0);
}

// The run's sender ends with the run: stopped mid-request it neither waits
// for its request's time limit nor leaves a thread for the process's exit.
TEST(BackgroundSenderDeathTest, SenderStopsMidRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopSenderMidRequest(), ::testing::ExitedWithCode(0), "");
}

// A sender whose name lookup waits for a resolver that never answers is
// stopped at once: the stop does not wait for the request's limit, which
// would end the lookup here (the resolver itself would wait a minute). The
// resolver is a silent server of the test's own, in a network namespace of
// its own.
TEST(BackgroundSenderTest, SenderStopsMidLookup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network and mount namespace of its own";
  constexpr std::chrono::seconds kLimit{20};
  testframes::TempDir dir;
  std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n";
  std::ofstream(dir.path() + "/nsswitch.conf") << "hosts: files dns\n";
  std::ofstream(dir.path() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
  const std::vector<std::string> lines =
      vantrel::testing::RunInOwnResolverWorld(dir.path(), [&](const auto& say) {
        const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          say("SKIP the DNS server could not listen on 127.0.0.1:53");
          return;
        }
        const auto started = std::chrono::steady_clock::now();
        {
          BackgroundSender sender(kLimit);
          sender.Start({"reg.test"});
          // The query has come and is never answered: the sender is mid-lookup.
          struct pollfd pfd = {dns, POLLIN, 0};
          if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) {
            say("no query came");
            return;
          }
          sender.Stop();
        }
        const auto took = std::chrono::steady_clock::now() - started;
        say(took < kLimit
                ? "stopped"
                : "waited " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                      " ms");
      });
  VANTREL_ASSERT_WORLD_RAN(lines);
  EXPECT_EQ(lines, std::vector<std::string>{"stopped"});
}

// A sender stopped before its start delay is over sends nothing.
TEST(BackgroundSenderTest, StoppedBeforeItsDelaySendsNothing) {
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  {
    BackgroundSender sender;
    sender.Start({"127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
  }  // stopped and joined here
  struct pollfd pfd = {srv, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 300), 0);  // no connection ever came
  ::close(srv);
}

}  // namespace
}  // namespace vantrel::actions

namespace vantrel::actions {
namespace {

// A capture file cut inside its last record: libpcap's read fails there, and
// the loop ends with libpcap's text, keeping the packets read before it.
TEST(PacketLoopTest, ReadErrorEndsTheLoopWithLibpcapsText) {
  testframes::TempDir dir;
  std::vector<testframes::Frame> frames;
  for (int i = 0; i < 3; ++i) {
    frames.push_back({At(i), testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 6,
                                                                  testframes::TCP(40000, 443, "S")))});
  }
  const std::string in = dir.file("cut.pcap");
  ASSERT_EQ(testframes::WriteCaptureFile(in, frames), "");
  std::filesystem::resize_file(in, 24 + 2 * (16 + 60) + 16 + 20);
  PcapCaptureResult r = testframes::AnalyzeCaptureFile(in, {"192.0.2.10"});
  EXPECT_EQ(r.Packets.size(), 2u);
  EXPECT_EQ(r.Error.rfind("truncated dump file", 0), 0u) << r.Error;
  EXPECT_FALSE(r.Success);
}

// Small TCP segments from a client to a listener at `ip` on loopback, sent
// once `go` is set: enough packets to fill a small disk.
class LoopbackChatter {
 public:
  explicit LoopbackChatter(uint32_t ip) {
    srv_ = ::socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(ip);
    ok_ = srv_ >= 0 && ::bind(srv_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0 &&
          ::listen(srv_, 4) == 0;
    socklen_t len = sizeof addr_;
    ok_ = ok_ && ::getsockname(srv_, reinterpret_cast<sockaddr*>(&addr_), &len) == 0;
  }
  ~LoopbackChatter() {
    if (client_.joinable()) client_.join();
    if (srv_ >= 0) ::close(srv_);
  }
  bool ok() const { return ok_; }
  // Sends `segments` segments on a thread of its own.
  void Start(int segments) {
    client_ = std::thread([this, segments] {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(c, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0) {
        const std::string chunk(100, 'x');
        for (int i = 0; i < segments; ++i) {
          (void)::send(c, chunk.data(), chunk.size(), 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      ::close(c);
    });
  }

 private:
  int srv_ = -1;
  sockaddr_in addr_{};
  bool ok_ = false;
  std::thread client_;
};

// Mounts a tmpfs of `bytes` at `dir` in a mount namespace of this process's
// own; "" when done.
std::string mountTinyDisk(const std::string& dir, size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + core::ErrnoText(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make private";
  const std::string opts = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return "mount: " + core::ErrnoText(errno);
  return "";
}

// Collects what is wrong in a death test's child.
class Problems {
 public:
  void Check(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  // Exits with 0 when nothing is wrong; what is wrong goes to standard error.
  [[noreturn]] void Exit() {
    std::fputs(text_.c_str(), stderr);
    std::_Exit(text_.empty() ? 0 : 1);
  }

 private:
  std::string text_;
};

// The child of FullDiskFailsTheRun...: a live capture of 150 packets into a
// file that cannot grow beyond 4 KiB.
[[noreturn]] void captureOntoAFullDisk(bool tmpfs, const std::string& reason, const std::string& dir) {
  std::signal(SIGXFSZ, SIG_IGN);
  if (tmpfs) {
    const std::string why = mountTinyDisk(dir, 4096);
    if (!why.empty()) {
      std::fprintf(stderr, "precondition: %s\n", why.c_str());
      std::_Exit(2);
    }
  } else {
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  LoopbackChatter chatter(0x7f00004e);  // 127.0.0.78
  if (!chatter.ok()) std::_Exit(3);
  const std::string path = dir + "/capture_127.0.0.78_0.pcap";
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"127.0.0.78"};
  cfg.Duration = std::chrono::seconds(20);
  cfg.MaxPackets = 150;  // reached long before the deadline
  cfg.TriggerHTTPS = false;
  cfg.OnReady = [&chatter] { chatter.Start(400); };
  std::ostringstream out_text, err_text;
  PcapCaptureResult run;
  core::Error err;
  {
    core::ScopedStdio stdio(&out_text, &err_text);
    std::tie(run, err) = RunPcapCaptureWithSave(cfg, path);
  }
  Problems p;
  const std::string want = "failed to write pcap file: write " + path + ": " + reason;
  p.Check(err.Message() == want, "error: " + err.Message());
  p.Check(run.Error == want, "run error: " + run.Error);
  p.Check(!run.Success, "success");
  p.Check(run.Packets.size() == 150, "packets: " + std::to_string(run.Packets.size()));
  p.Check(run.Analysis.TCPHandshakeSucceeded >= 1, "no handshake analysed");
  p.Check(listDir(dir).empty(), "a file was left in the directory");
  CaptureResult host = captureResultOf("127.0.0.78", path, run, err);
  p.Check(host.Error == "pcap capture failed: " + want, "host error: " + host.Error);
  p.Check(host.PcapFile.empty(), "the file is claimed");
  p.Check(host.Captured && host.PacketCount == 150, "the analysis is not kept");
  p.Check(host.Output.find("[Error]\n  " + want + "\n") != std::string::npos, "report: " + host.Output);
  p.Exit();
}

// A disk that fills during a live capture: the run fails naming the write
// error, keeps the analysis of every packet, claims no file and leaves
// nothing in the directory; the host's record says the same.
TEST(CaptureLiveDeathTest, FullDiskFailsTheRunKeepsTheAnalysisAndLeavesNoFile) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool tmpfs;  // else a file size limit
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a 4 KiB file system", true, "no space left on device"},
      {"a file size limit", false, "file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testframes::SharedTempDir dir;
    EXPECT_EXIT(captureOntoAFullDisk(c.tmpfs, c.reason, dir.path()), ::testing::ExitedWithCode(0), "");
  }
}

// The child of DeviceGoneEndsTheRun...: a veth device in a network
// namespace of its own, removed while the capture runs on it.
[[noreturn]] void captureOnADeviceThatGoes(const std::string& dir) {
  if (::unshare(CLONE_NEWNET) != 0 ||
      std::system(
          "ip link add vtgone0 type veth peer name vtgone1 && ip addr add 192.0.2.2/24 dev vtgone0 && "
          "ip link set vtgone0 up && ip link set vtgone1 up") != 0) {
    std::fputs("precondition: no veth device\n", stderr);
    std::_Exit(2);
  }
  const std::string path = dir + "/capture_192.0.2.1_0.pcap";
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"192.0.2.1"};
  cfg.Interface = "vtgone0";
  cfg.Duration = std::chrono::seconds(30);
  cfg.TriggerHTTPS = false;
  std::thread remover;
  cfg.OnReady = [&remover] {
    remover = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (std::system("ip link del vtgone0") != 0) std::_Exit(4);
    });
  };
  const auto start = std::chrono::steady_clock::now();
  auto [run, err] = RunPcapCaptureWithSave(cfg, path);
  if (remover.joinable()) remover.join();
  Problems p;
  const std::string prefix = "failed to read packets: ";
  p.Check(std::chrono::steady_clock::now() - start < std::chrono::seconds(20), "the run waited out");
  p.Check(err.Message().rfind(prefix, 0) == 0 && err.Message().size() > prefix.size(),
          "error: " + err.Message());
  p.Check(run.Error == err.Message(), "run error: " + run.Error);
  p.Check(!run.Success, "success");
  p.Check(run.Analysis.Diagnosis.rfind("Capture ended early: ", 0) == 0,
          "diagnosis: " + run.Analysis.Diagnosis);
  p.Check(listDir(dir).empty(), "a file was left in the directory");
  CaptureResult host = captureResultOf("192.0.2.1", path, run, err);
  p.Check(host.Output.find("Capture completed") == std::string::npos, "report: " + host.Output);
  p.Check(host.Captured && host.PcapFile.empty(), "record");
  p.Exit();
}

// A device that goes away during a live capture: the run ends at once with
// libpcap's text, keeps what it read, and its report does not call the
// capture completed.
TEST(CaptureLiveDeathTest, DeviceGoneEndsTheRunWithLibpcapsError) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs ip";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testframes::SharedTempDir dir;
  EXPECT_EXIT(captureOnADeviceThatGoes(dir.path()), ::testing::ExitedWithCode(0), "");
}

// Runs a shell command line of the test's own; "" when it succeeded.
std::string sh(const std::string& command) {
  return std::system(command.c_str()) == 0 ? "" : "failed: " + command;
}

// A network world of the test's own, for this process (a network and a
// mount namespace), with a far side in a second network namespace that a
// child process holds:
//
//   vtd0, a dummy device (ifb where the kernel has no dummy driver):
//         10.77.0.1/24 and 10.77.1.1/32, which no traffic crosses
//   vtb0, a bridge with the one port vtv0, whose veth peer vtv1 is on the
//         far side: 10.77.2.0/24 leaves by vtb0 with the source address
//         10.77.1.1 (a frame crosses the bridge and then its port: libpcap's
//         "any" device sees it on both); the far end is 10.77.2.2
//   vtw0 - vtw1 (far): fd77:3::1/64 - fd77:3::2/64, and the link-local
//         fe80::77:1 - fe80::77:2 (every device has a link-local route)
//   10.77.3.2 (far, on vtv1): by the main table through vtd0, but TCP to
//         port 443 goes by table 100, through vtb0 (a rule by protocol and
//         destination port, as split tunnels set)
//   the hosts file: dual.test is 10.77.2.2 and fd77:3::2
//
// Nothing listens on the far side, so a connection there is refused by a
// reset, as is one to 10.77.0.1 here.
class RoutedWorld {
 public:
  ~RoutedWorld() {
    if (hold_fd_ >= 0) ::close(hold_fd_);
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }
  // Why the world could not be made, or "".
  std::string Make(const std::string& dir) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare: " + core::ErrnoText(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make / private";
    std::ofstream(dir + "/hosts") << "10.77.2.2 dual.test\nfd77:3::2 dual.test\n";
    std::ofstream(dir + "/nsswitch.conf") << "hosts: files\n";
    for (const char* file : {"hosts", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + file;
      if (::mount((dir + "/" + file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind-mount " + target + ": " + core::ErrnoText(errno);
    }
    std::string why = sh(
        "ip link set lo up && { ip link add vtd0 type dummy 2>/dev/null || ip link add vtd0 type ifb; } && "
        "ip link set vtd0 up && ip addr add 10.77.0.1/24 dev vtd0 && ip addr add 10.77.1.1/32 dev vtd0 && "
        "ip link add vtv0 type veth peer name vtv1 && ip link add vtw0 type veth peer name vtw1 && "
        "ip link add vtb0 type bridge && ip link set vtv0 master vtb0 && "
        "ip rule add ipproto tcp dport 443 lookup 100");
    if (!why.empty()) return why;
    // The holder of the far side: a namespace of its own, kept until its
    // pipe closes.
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return "pipe";
    holder_ = ::fork();
    if (holder_ < 0) return "fork";
    if (holder_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::unshare(CLONE_NEWNET) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(1);
      char c;
      while (::read(hold[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_fd_ = hold[1];
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!held) return "the far side's namespace";
    const std::string pid = std::to_string(holder_);
    const std::string far_side =
        "ip link set lo up && ip link set vtv1 up && ip link set vtw1 up && "
        "ip addr add 10.77.2.2/24 dev vtv1 && ip addr add 10.77.3.2/32 dev vtv1 && "
        "ip route add 10.77.1.1/32 dev vtv1 && "
        "ip -6 addr add fd77:3::2/64 dev vtw1 nodad && ip -6 addr add fe80::77:2/64 dev vtw1 nodad";
    // The replies from 10.77.3.2 come in by vtb0, where the main table does
    // not route it: no reverse-path filter drops them.
    for (const char* conf : {"all", "default", "vtb0"}) {
      std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + conf + "/rp_filter") << "0\n";
    }
    return sh("ip link set vtv1 netns " + pid + " && ip link set vtw1 netns " + pid +
              " && ip link set vtv0 up && ip link set vtb0 up && ip link set vtw0 up && "
              "ip route add 10.77.2.0/24 dev vtb0 src 10.77.1.1 && "
              "ip route add 10.77.3.0/24 dev vtd0 && "
              "ip route add 10.77.3.0/24 dev vtb0 src 10.77.1.1 table 100 && "
              "ip -6 addr add fd77:3::1/64 dev vtw0 nodad && ip -6 addr add fe80::77:1/64 dev vtw0 nodad && "
              "nsenter --net=/proc/" +
              pid + "/ns/net sh -c '" + far_side + "'");
  }

 private:
  pid_t holder_ = -1;
  int hold_fd_ = -1;
};

// Connects to port 443 of `ip` (out of the device `zone` names, when
// given) and waits for the refusal: one SYN out, one reset back. "" when
// refused.
std::string refusedConnect(const std::string& ip, const std::string& zone = "") {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(443);
    len = sizeof *in4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(443);
    in6->sin6_scope_id = zone.empty() ? 0 : ::if_nametoindex(zone.c_str());
    len = sizeof *in6;
  } else {
    return "not an address: " + ip;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket";
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    socklen_t size = sizeof err;
    const bool answered = ::poll(&pfd, 1, 20000) == 1;
    if (!answered || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = ETIMEDOUT;
  }
  ::close(fd);
  return err == ECONNREFUSED ? "" : "connect " + ip + ": " + core::ErrnoText(err);
}

// How many packets of the capture file tshark shows for `display_filter`;
// -1 when tshark failed.
int tsharkCount(const std::string& path, const std::string& display_filter) {
  const std::string cmd = "tshark -n -r '" + path + "' -Y '" + display_filter + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  int lines = 0;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    if (std::strchr(buf, '\n') != nullptr) ++lines;
  }
  return ::pclose(f) == 0 ? lines : -1;
}

// The child of CaptureGoesWhereTheKernelRoutes: one capture per case in a
// RoutedWorld, each with one refused connection per target address.
[[noreturn]] void captureWhereTheRoutesGo(const std::string& dir) {
  RoutedWorld world;
  const std::string why = world.Make(dir);
  if (!why.empty()) {
    std::fprintf(stderr, "precondition: %s\n", why.c_str());
    std::_Exit(2);
  }
  struct Case {
    const char* name;
    std::string host;
    std::map<std::string, std::string> device_of;  // target address -> the device its traffic takes
    std::string zone;                              // the device the test's connections leave by
  };
  const std::vector<Case> cases = {
      {"a target that is an address of this machine", "10.77.0.1", {{"10.77.0.1", "lo"}}},
      {"a source address on a dummy device, the route through a bridge",
       "10.77.2.2",
       {{"10.77.2.2", "vtb0"}}},
      {"a host whose address families leave by different devices",
       "dual.test",
       {{"10.77.2.2", "vtb0"}, {"fd77:3::2", "vtw0"}}},
      {"a rule that sends TCP to port 443 by another device than the main table",
       "10.77.3.2",
       {{"10.77.3.2", "vtb0"}}},
      {"a link-local target with a zone: the zone's device, not the first with a link-local route",
       "[fe80::77:2%25vtw0]",
       {{"fe80::77:2", "vtw0"}},
       "vtw0"},
  };
  Problems p;
  // The kernel's answers, device by device.
  const std::vector<std::pair<CaptureTarget, std::string>> routes = {
      {{"10.77.0.1"}, "lo"},
      {{"::1"}, "lo"},
      {{"10.77.2.2"}, "vtb0"},
      {{"fd77:3::2"}, "vtw0"},
      {{"198.51.100.1"}, "route lookup: network is unreachable"},
      {{"2001:db8::1"}, "route lookup: network is unreachable"},
      {{"dual.test"}, "route lookup: not an address: dual.test"},
      // By the port: 443 by the rule, any other by the main table.
      {{"10.77.3.2", 443}, "vtb0"},
      {{"10.77.3.2", 5000}, "vtd0"},
      // A link-local address by its zone, whichever device it names; the
      // zone of another address plays no part.
      {{"fe80::77:2", 443, "vtw0"}, "vtw0"},
      {{"fe80::77:2", 443, "vtd0"}, "vtd0"},
      {{"fe80::77:2", 443, std::to_string(::if_nametoindex("vtd0"))}, "vtd0"},
      {{"fe80::77:2", 443, "nosuch0"}, "route lookup: no device named nosuch0"},
      {{"fd77:3::2", 443, "vtd0"}, "vtw0"},
  };
  for (const auto& [target, want] : routes) {
    auto [device, err] = routeDeviceToward(target);
    const std::string got = err ? err.Message() : device.Name;
    const std::string to = target.Address + " port " + std::to_string(target.Port) + " zone " + target.Zone;
    p.Check(got == want, "route to " + to + ": " + got + ", not " + want);
    p.Check(err || device.Index == static_cast<int>(::if_nametoindex(want.c_str())), "index of " + want);
  }
  // The devices a run chooses for a host: by its port, by its zone.
  const std::vector<std::pair<std::string, std::string>> choices = {
      {"10.77.3.2", "vtb0"},         {"10.77.3.2:443", "vtb0"},
      {"10.77.3.2:5000", "vtd0"},    {"[fe80::77:2%25vtw0]:5000", "vtw0"},
      {"[fe80::77:2%vtd0]", "vtd0"},
  };
  for (const auto& [host, want] : choices) {
    auto [devices, err] = selectInterface("", resolveCaptureTargets({host}));
    p.Check(!err && deviceNames(devices) == want,
            "devices for " + host + ": " + deviceNames(devices) + err.Message() + ", not " + want);
  }
  const bool tshark = ::access("/usr/bin/tshark", X_OK) == 0;
  int index = 0;
  for (const Case& c : cases) {
    const std::string in = std::string(c.name) + ": ";
    const std::string path = dir + "/capture_" + std::to_string(index++) + ".pcap";
    PcapCaptureConfig cfg = DefaultPcapConfig();
    cfg.Domains = {c.host};
    cfg.Duration = std::chrono::seconds(2);
    cfg.TriggerHTTPS = false;
    // The connections are refused before the deadline is armed: their
    // packets wait in the capture's buffer.
    cfg.OnReady = [&] {
      for (const auto& entry : c.device_of) {
        const std::string refusal = refusedConnect(entry.first, c.zone);
        p.Check(refusal.empty(), in + refusal);
      }
    };
    auto [run, err] = RunPcapCaptureWithSave(cfg, path);
    p.Check(!err && run.Success, in + "run failed: " + err.Message());
    core::TextList resolved = run.TargetIPs;
    std::sort(resolved.begin(), resolved.end());
    core::TextList expected;
    for (const auto& entry : c.device_of) expected.push_back(entry.first);
    p.Check(resolved == expected, in + "targets: " + core::Join(run.TargetIPs, ", "));
    // The devices in the order of the targets, each once.
    core::TextList devices;
    for (const std::string& ip : run.TargetIPs) {
      auto it = c.device_of.find(ip);
      if (it != c.device_of.end() && std::find(devices.begin(), devices.end(), it->second) == devices.end())
        devices.push_back(it->second);
    }
    const std::string want = core::Join(devices, ", ");
    p.Check(run.Interface == want, in + "interface: " + run.Interface + ", not " + want);
    p.Check(FormatPcapResult(run).find("\n  Interface: " + want + "\n") != std::string::npos,
            in + "the report does not name " + want);
    const int64_t n = static_cast<int64_t>(c.device_of.size());
    p.Check(run.PacketStats.SYNPackets == n && run.PacketStats.RSTPackets == n,
            in + "SYN " + std::to_string(run.PacketStats.SYNPackets) + ", RST " +
                std::to_string(run.PacketStats.RSTPackets));
    p.Check(run.Analysis.ConnectionReset, in + "no reset in the analysis");
    // The file holds the same, read by libpcap and by tshark.
    PcapCaptureResult again = testframes::AnalyzeCaptureFile(path, run.TargetIPs);
    p.Check(again.PacketStats.SYNPackets == n && again.PacketStats.RSTPackets == n,
            in + "file: SYN " + std::to_string(again.PacketStats.SYNPackets) + ", RST " +
                std::to_string(again.PacketStats.RSTPackets));
    if (tshark) {
      p.Check(tsharkCount(path, "tcp.flags.syn==1 && tcp.flags.ack==0") == n, in + "tshark: SYN");
      p.Check(tsharkCount(path, "tcp.flags.reset==1") == n, in + "tshark: RST");
    }
  }
  p.Exit();
}

// The capture listens where the kernel sends the targets' traffic: a
// target that is one of this machine's addresses is captured on the
// loopback device; a route that leaves by another device than the one
// holding its source address is captured on the device it leaves by; a host
// whose two address families leave by different devices is captured on
// both, each packet once (not again on the bridge's port); traffic that a
// policy rule routes by protocol and port is captured where the rule sends
// TCP to the host's port; a link-local address is captured on the device
// its zone names. The report names the devices, and the file holds the SYN
// and the reset of every refused connection, for libpcap and for tshark
// alike.
TEST(CaptureLiveDeathTest, CaptureGoesWhereTheKernelRoutes) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs ip";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testframes::SharedTempDir dir;
  EXPECT_EXIT(captureWhereTheRoutesGo(dir.path()), ::testing::ExitedWithCode(0), "");
}

// The child of TunCaptureFileIsRawIP: in a network namespace of its own, a
// tun device vtt0 (10.78.0.1/24, held open here so that it carries what is
// sent to it) and one connection attempt to 10.78.0.2 through it, captured
// into a file.
[[noreturn]] void captureOnATunDevice(const std::string& dir) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "precondition: unshare: %s\n", core::ErrnoText(errno).c_str());
    std::_Exit(2);
  }
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "vtt0");
  const std::string why =
      tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0
          ? "tun device: " + core::ErrnoText(errno)
          : sh("ip link set lo up && ip link set vtt0 up && ip addr add 10.78.0.1/24 dev vtt0");
  if (!why.empty()) {
    std::fprintf(stderr, "precondition: %s\n", why.c_str());
    std::_Exit(2);
  }
  Problems p;
  const std::string path = dir + "/capture_10.78.0.2_0.pcap";
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"10.78.0.2"};
  cfg.Duration = std::chrono::seconds(1);
  cfg.TriggerHTTPS = false;
  // The SYN leaves before the deadline is armed and waits in the capture's
  // buffer; nothing answers it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  cfg.OnReady = [&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(443);
    ::inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == EINPROGRESS;
    p.Check(sent, "connect: " + core::ErrnoText(errno));
  };
  auto [run, err] = RunPcapCaptureWithSave(cfg, path);
  ::close(fd);
  p.Check(!err && run.Success, "run failed: " + err.Message());
  p.Check(run.Interface == "vtt0", "interface: " + run.Interface);
  p.Check(run.PacketStats.SYNPackets >= 1, "no SYN captured");
  p.Check(headerLinkType(path) == 101, "link type in the file: " + std::to_string(headerLinkType(path)));
  // libpcap reads it back as raw IP, and the packets decode as they did live.
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* offline = pcap_open_offline(path.c_str(), errbuf);
  p.Check(offline != nullptr && pcap_datalink(offline) == DLT_RAW, std::string("libpcap: ") + errbuf);
  if (offline != nullptr) pcap_close(offline);
  PcapCaptureResult again = testframes::AnalyzeCaptureFile(path, run.TargetIPs);
  p.Check(again.PacketStats.SYNPackets == run.PacketStats.SYNPackets,
          "file: SYN " + std::to_string(again.PacketStats.SYNPackets));
  if (::access("/usr/bin/tshark", X_OK) == 0) {
    const int seen = tsharkCount(path, "ip.dst==10.78.0.2 && tcp.flags.syn==1");
    p.Check(seen == run.PacketStats.SYNPackets, "tshark: " + std::to_string(seen) + " SYN");
  }
  ::close(tun);
  p.Exit();
}

// A capture on a device without a link-layer header (a tun device, as a VPN
// or WireGuard makes) names raw IP in the file header by its number in
// capture files, 101, not by this platform's DLT_RAW; libpcap and tshark
// read the packets back.
TEST(CaptureLiveDeathTest, TunCaptureFileIsRawIP) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs ip";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testframes::SharedTempDir dir;
  EXPECT_EXIT(captureOnATunDevice(dir.path()), ::testing::ExitedWithCode(0), "");
}

// The child of TerminatingSignalRemoves...: `sig` arrives while a capture
// file is unfinished, written directly or by a live run.
[[noreturn]] void signalDuringCapture(int sig, bool run, const std::string& dir) {
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // A test run started in the background inherits SIGINT ignored; the case
  // is the user's terminal, where it is not.
  std::signal(sig, SIG_DFL);
  const std::string path = dir + "/capture_127.0.0.1_0.pcap";
  if (!run) {
    auto [file, err] = CaptureFile::Create(path);
    if (!file || ::write(file->fd(), "partial", 7) != 7) std::_Exit(3);
    ::raise(sig);
    std::_Exit(4);
  }
  // The signal comes once the unfinished file exists.
  std::thread signaller([dir, sig] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (!listDir(dir).empty()) ::kill(::getpid(), sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::_Exit(5);
  });
  PcapCaptureConfig cfg = DefaultPcapConfig();
  cfg.Domains = {"127.0.0.1"};
  cfg.Duration = std::chrono::seconds(20);
  cfg.TriggerHTTPS = false;
  RunPcapCaptureWithSave(cfg, path);
  std::_Exit(6);
}

// Every signal whose default action ends the process, while a capture file
// is being written: the unfinished file goes, nothing appears at the name,
// and the process ends by that same signal. For the file alone, and for a
// live run where the row asks for one.
TEST(CaptureSignalDeathTest, TerminatingSignalRemovesTheUnfinishedFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int sig;
    bool live;  // also in a live run
  };
  const std::vector<Case> cases = {
      {SIGINT, true},   {SIGTERM, true},       {SIGHUP, true},     {SIGQUIT, true},    {SIGUSR1, true},
      {SIGUSR2, false}, {SIGALRM, false},      {SIGVTALRM, false}, {SIGPROF, false},   {SIGXCPU, true},
      {SIGPIPE, false}, {SIGXFSZ, false},      {SIGIO, false},     {SIGSTKFLT, false}, {SIGPWR, false},
      {SIGRTMIN, true}, {SIGRTMIN + 1, false}, {SIGRTMAX, false},
  };
  const bool can_capture = canCaptureOnLoopback();
  for (const Case& c : cases) {
    for (bool run : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(c.sig)) + (run ? ", live run" : ", file alone"));
      if (run && (!c.live || !can_capture)) continue;
      testframes::SharedTempDir dir;
      EXPECT_EXIT(signalDuringCapture(c.sig, run, dir.path()), ::testing::KilledBySignal(c.sig), "");
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
    }
  }
}

// The child of SignalAfterTheDirectoryMovedLeavesNoFile: `sig` arrives
// once the directory of an unfinished capture file has been moved.
[[noreturn]] void signalAfterTheDirectoryMoved(int sig, const std::string& dir) {
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::signal(sig, SIG_DFL);
  const std::string captures = dir + "/captures";
  if (::mkdir(captures.c_str(), 0700) != 0) std::_Exit(3);
  auto [file, err] = CaptureFile::Create(captures + "/a.pcap");
  if (!file || ::write(file->fd(), "partial", 7) != 7) std::_Exit(4);
  if (::rename(captures.c_str(), (dir + "/moved").c_str()) != 0) std::_Exit(5);
  ::raise(sig);
  std::_Exit(6);
}

// A terminating signal after the capture's directory was moved still
// removes the unfinished file, in the directory where it now is.
TEST(CaptureSignalDeathTest, SignalAfterTheDirectoryMovedLeavesNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGRTMIN}) {
    SCOPED_TRACE(strsignal(sig));
    testframes::SharedTempDir dir;
    EXPECT_EXIT(signalAfterTheDirectoryMoved(sig, dir.path()), ::testing::KilledBySignal(sig), "");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"moved"});
    EXPECT_EQ(listDir(dir.path() + "/moved"), std::vector<std::string>{});
    std::filesystem::remove_all(dir.path() + "/moved");
  }
}

// The child of HandlersLeaveWithTheLastFile: each signal of `ignored` is
// ignored before the file opens.
[[noreturn]] void signalsAfterTheLastFile(const std::string& dir, const std::vector<int>& ignored) {
  for (int sig : ignored) std::signal(sig, SIG_IGN);
  {
    auto [file, err] = CaptureFile::Create(dir + "/a.pcap");
    if (!file) std::_Exit(3);
    for (int sig : ignored) ::raise(sig);  // ignored before: still ignored
    if (listDir(dir).size() != 1) std::_Exit(4);
    if (file->Commit()) std::_Exit(5);
  }
  for (int sig : {SIGTERM, SIGUSR2, SIGRTMAX}) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    if (now.sa_handler != SIG_DFL) std::_Exit(6);
  }
  for (int sig : ignored) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    if (now.sa_handler != SIG_IGN) std::_Exit(7);
  }
  std::_Exit(0);
}

// An ignored signal stays ignored while a file is open (the program ignores
// SIGPIPE and SIGXFSZ from its start); once the capture files are gone, the
// signals do what they did before.
TEST(CaptureSignalDeathTest, HandlersLeaveWithTheLastFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::vector<int>> cases = {{SIGHUP}, {SIGPIPE, SIGXFSZ}, {SIGUSR1, SIGRTMIN}};
  for (const auto& ignored : cases) {
    SCOPED_TRACE(strsignal(ignored.front()));
    testframes::SharedTempDir dir;
    EXPECT_EXIT(signalsAfterTheLastFile(dir.path(), ignored), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"a.pcap"});
    std::filesystem::remove(dir.path() + "/a.pcap");
  }
}

// The child of DispositionIsJudgedByItsHandler: `sig` was left to `before`
// (SIG_DFL or SIG_IGN) with SA_SIGINFO set, as a library loaded before the
// program may leave it, and arrives while a capture file is unfinished.
[[noreturn]] void signalWithAFlaggedDisposition(int sig, void (*before)(int), const std::string& dir) {
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction flagged {};
  flagged.sa_handler = before;
  flagged.sa_flags = SA_SIGINFO;
  sigemptyset(&flagged.sa_mask);
  if (::sigaction(sig, &flagged, nullptr) != 0) std::_Exit(3);
  {
    auto [file, err] = CaptureFile::Create(dir + "/a.pcap");
    if (!file) std::_Exit(4);
    ::raise(sig);
    // Still running: the signal was ignored, and the file is still there.
    if (listDir(dir).size() != 1) std::_Exit(5);
    if (file->Commit()) std::_Exit(6);
  }
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  std::_Exit(now.sa_handler == before ? 0 : 7);
}

// A disposition is what its handler says, whatever its flags: a signal
// ignored with SA_SIGINFO set stays ignored, and one left to its default
// with SA_SIGINFO set removes the unfinished file and ends the process by
// that signal.
TEST(CaptureSignalDeathTest, DispositionIsJudgedByItsHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int sig;
    bool ignored;  // SIG_IGN; else SIG_DFL
  };
  const std::vector<Case> cases = {
      {SIGTERM, false}, {SIGINT, false}, {SIGRTMIN, false},
      {SIGTERM, true},  {SIGHUP, true},  {SIGRTMIN + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", ignored" : ", default"));
    testframes::SharedTempDir dir;
    if (c.ignored) {
      EXPECT_EXIT(signalWithAFlaggedDisposition(c.sig, SIG_IGN, dir.path()), ::testing::ExitedWithCode(0),
                  "");
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"a.pcap"});
      std::filesystem::remove(dir.path() + "/a.pcap");
    } else {
      EXPECT_EXIT(signalWithAFlaggedDisposition(c.sig, SIG_DFL, dir.path()), ::testing::KilledBySignal(c.sig),
                  "");
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
    }
  }
}

// What the handler set before the capture file opened sees: the path of the
// unfinished file, to check that it is gone by then.
char g_unfinished[4096];
constexpr int kQueuedValue = 4242;

// Exits 0 when called as the signal's own handler would be: with the
// information the signal came with, a context, and the file already gone.
void previousWithInfo(int sig, siginfo_t* info, void* context) {
  if (info == nullptr || context == nullptr) ::_exit(10);
  if (info->si_signo != sig || info->si_code != SI_QUEUE || info->si_value.sival_int != kQueuedValue) {
    ::_exit(11);
  }
  ::_exit(::access(g_unfinished, F_OK) == 0 ? 12 : 0);
}

void previousPlain(int) { ::_exit(::access(g_unfinished, F_OK) == 0 ? 12 : 0); }

// The child of PreviousHandlerRunsAfterTheRemoval.
[[noreturn]] void signalWithAPreviousHandler(int sig, bool siginfo, const std::string& dir) {
  struct sigaction before {};
  sigemptyset(&before.sa_mask);
  if (siginfo) {
    before.sa_sigaction = previousWithInfo;
    before.sa_flags = SA_SIGINFO;
  } else {
    before.sa_handler = previousPlain;
  }
  if (::sigaction(sig, &before, nullptr) != 0) std::_Exit(3);
  auto [file, err] = CaptureFile::Create(dir + "/a.pcap");
  if (!file) std::_Exit(4);
  std::snprintf(g_unfinished, sizeof g_unfinished, "%s", file->temp_path().c_str());
  sigval value{};
  value.sival_int = kQueuedValue;
  // Directed at this thread: handled before the call returns, or, where
  // ThreadSanitizer holds the signal back until its next watched call, in
  // the wait below; the handler ends the process either way.
  ::pthread_sigqueue(::pthread_self(), sig, value);
  sigset_t none;
  sigemptyset(&none);
  ::sigsuspend(&none);
  std::_Exit(5);
}

// A handler set before the capture file opened still runs, after the
// unfinished file was removed, with what the signal brought: a handler that
// takes the signal's information gets it and the context, as given.
TEST(CaptureSignalDeathTest, PreviousHandlerRunsAfterTheRemoval) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int sig;
    bool siginfo;
  };
  const std::vector<Case> cases = {
      {SIGTERM, true}, {SIGUSR1, true}, {SIGRTMIN + 2, true}, {SIGHUP, false}, {SIGALRM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.siginfo ? ", with information" : ", plain"));
    testframes::SharedTempDir dir;
    EXPECT_EXIT(signalWithAPreviousHandler(c.sig, c.siginfo, dir.path()), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vantrel::actions
