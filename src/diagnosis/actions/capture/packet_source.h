// The reader thread: takes packets from a capture handle on a thread of its
// own and hands them over decoded through a bounded queue.
#pragma once

#include <pcap/pcap.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "diagnosis/actions/capture/packet_decoder.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

// Most decoded packets waiting between the reader thread and the loop.
constexpr size_t kPacketQueueCapacity = 1000;

// Reads packets from a handle on a thread of its own, started by Start or on
// the first call to Next, and hands them over decoded through a bounded
// queue. The queue closes at the end of input or on a read error (kept for
// ReadError), and at once when the reader thread cannot be started. The
// handle must stay open until Stop has returned (the destructor stops too).
class PacketSource {
 public:
  enum class Next { kPacket, kClosed, kDeadline };

  PacketSource(pcap_t* handle, int link_type, size_t capacity = kPacketQueueCapacity);
  ~PacketSource();
  PacketSource(const PacketSource&) = delete;
  PacketSource& operator=(const PacketSource&) = delete;

  // Starts the reader thread unless it runs already. The error names a
  // thread that the system would not start (a limit on processes or on
  // memory); the queue is then closed.
  core::Error Start();
  // Waits for the next packet until `deadline`.
  Next NextPacket(std::chrono::steady_clock::time_point deadline, DecodedPacket& out);
  // Ends the reader: wakes it from any wait and joins it.
  void Stop();
  // Why the reader stopped before the end of input: libpcap's text of a
  // failed read (a device that went away). Absent at the end of input, after
  // Stop, and while the reader runs.
  core::Error ReadError();

 private:
  core::Error startLocked();
  void readLoop();
  void closeQueue();

  pcap_t* handle_;
  int link_type_;
  size_t capacity_;
  int wake_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DecodedPacket> queue_;
  bool closed_ = false;
  bool stopping_ = false;
  core::Error start_err_;
  core::Error read_err_;
};

}  // namespace vantrel::actions
