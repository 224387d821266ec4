// The capture file: the writer of the classic libpcap format, and the file
// that appears at its name only once it is complete.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "diagnosis/actions/capture/packet_decoder.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

// Writes the classic libpcap capture-file format: little-endian, magic
// 0xa1b2c3d4, version 2.4, microsecond timestamps. Does not own the file
// descriptor; `name` is the file's path, for error texts. The header's link
// type is written as given: a file's number for it (LINKTYPE), which
// OpenCaptureFile finds for a capture handle's type.
//
// A file never ends inside a record: when a write fails or stops short (a
// full disk), the file is cut back to the end of the last whole record, when
// the descriptor allows, and the writer writes nothing more; every later call
// returns that first error again.
class PcapFileWriter {
 public:
  explicit PcapFileWriter(int fd, std::string name = "");
  core::Error WriteFileHeader(uint32_t snaplen, uint32_t link_type);
  core::Error WritePacket(std::chrono::system_clock::time_point timestamp, const uint8_t* data,
                          uint32_t caplen, uint32_t wire_length);
  core::Error WritePacket(const DecodedPacket& pkt) {
    return WritePacket(pkt.Timestamp, pkt.Data.data(), pkt.CaptureLength, pkt.WireLength);
  }
  // The first write error, or nothing when every record reached the file.
  const core::Error& Failed() const { return failed_; }

 private:
  core::Error writeRecord(struct iovec* iov, int count);

  int fd_;
  std::string name_;
  // Offset just after the last whole record; -1 when the descriptor cannot
  // seek (a pipe), which then cannot be cut back either.
  int64_t end_ = -1;
  // The first write error; once set, nothing more is written.
  core::Error failed_;
};

// A capture file that appears at its path only once it is complete. The
// packets go to a new file of an unpredictable name in the same directory,
// created exclusively (permissions 0666 under the file-creation mask);
// Commit renames it over the path, so that two runs writing the same path at
// once each leave one whole capture there, the later one winning. A file
// that is never committed is removed, and the path keeps what it held.
//
// The directory is opened once, by Create; the file is created, renamed and
// removed relative to it (the signal handler's removal too), so a directory
// moved or renamed during the capture never keeps an unfinished file. The
// capture goes nowhere but to its path: when the path's directory is no
// longer the one opened, Commit fails and the file is removed.
//
// While any capture file is open, every signal whose default action ends
// the process (the real-time ones included; not SIGKILL, nor the signals of
// the program's own faults: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS,
// SIGTRAP) first removes every file not yet committed and then ends the
// process by the same signal. What a signal did before is told by its
// handler, whatever its flags (SIG_DFL and SIG_IGN with SA_SIGINFO set
// included): a signal that was ignored stays ignored; a handler that was set
// runs after the removal, with the signal's information and context when it
// takes them.
class CaptureFile {
 public:
  // Refuses a path whose last element is anything but a regular file or
  // nothing: a symbolic link ("too many levels of symbolic links", the link
  // and its target left as they are), a directory ("is a directory"), a
  // FIFO, socket or device ("not a regular file"), and the log file being
  // written, by any of its names ("is the log file of this run",
  // core/guarded_files.h). Nothing is opened at the path itself, so no FIFO
  // can block the run. Errors read "open <path>: <reason>".
  static std::pair<std::unique_ptr<CaptureFile>, core::Error> Create(const std::string& path);
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The file being written, by the name it was created under, until Commit.
  const std::string& temp_path() const { return temp_path_; }

  // Flushes the file to stable storage and closes it. The error reads
  // "flush <path>: <reason>" or "close <path>: <reason>": what was written
  // may not all be on disk, and the file is removed.
  core::Error Sync();

  // Syncs the file when that was not done, then renames it over the path; a
  // link or FIFO that appeared at the path meanwhile is replaced, never
  // followed or opened, but the log file put there meanwhile is not. The
  // error is Sync's, or reads "rename <temp> <path>: <reason>" ("is the log
  // file of this run" for the log file, "the directory was moved or
  // replaced during the capture" when the path's directory is no longer the
  // one the file was created in); the file is then removed.
  core::Error Commit();

 private:
  CaptureFile(std::string path, std::string dir, std::string name, int dir_fd, std::string temp_name, int fd,
              int slot);
  void remove();

  std::string path_;
  std::string dir_;        // the path up to its last element; "" for the working directory
  std::string name_;       // the path's last element
  int dir_fd_;             // the directory, opened by Create (O_PATH)
  std::string temp_name_;  // the file being written, in dir_fd_; "" once committed or removed
  std::string temp_path_;  // dir_ and temp_name_, for the error texts
  int fd_;
  int slot_ = -1;  // where the signal handler finds temp_name_, or -1
};

// The capture file of a run at `pcap_path` (see CaptureFile) with the
// writer's file header, which names the capture handle's data-link type
// `data_link` (a DLT number of this platform) by its number in capture
// files, as libpcap writes it: DLT_RAW, 12 on Linux, is 101 there. Returns
// the run's failure text and the error ("failed to create pcap file: ..." or
// "failed to write pcap header: ...", "link-layer type <n> has no number in
// capture files" for a type that has none), or nothing.
std::pair<std::string, core::Error> OpenCaptureFile(const std::string& pcap_path, int snaplen, int data_link,
                                                    std::unique_ptr<CaptureFile>& file,
                                                    std::unique_ptr<PcapFileWriter>& writer);

}  // namespace vantrel::actions
