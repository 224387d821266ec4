/*
 * Runs a reader thread that pulls frames from a libpcap handle, decodes each one, and pushes it
 * into a deque bounded by capacity_, while NextPacket pops from the front under the same mutex.
 * One mutex and one condition variable serve both directions: the reader waits for room, and the
 * consumer waits for a packet, the close or Stop. An eventfd lets Stop wake the reader out of
 * poll. The thread starts lazily, on Start or on the first NextPacket.
 */
#include "diagnosis/actions/capture/packet_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "diagnosis/actions/capture/capture_device.h"
#include "diagnosis/actions/capture/capture_file.h"
#include "diagnosis/actions/capture/pcap_library.h"

namespace vantrel::actions {

PacketSource::PacketSource(pcap_t* handle, int link_type, size_t capacity)
    : handle_(handle), link_type_(link_type), capacity_(capacity == 0 ? 1 : capacity) {
  // When eventfd fails it gives -1, and the reader then polls with nothing to wake it early.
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
  // Wakes both a reader waiting for room and a consumer waiting for a packet, so each of them
  // rechecks stopping_.
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // This write wakes a reader sleeping in poll; its result is ignored because the reader also
    // checks stopping_ on every pass.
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
  // Repeated calls start nothing. After a failed start they keep returning that error, and after a
  // close or Stop no thread is started.
  if (reader_.joinable() || closed_ || stopping_) return start_err_;
  try {
    reader_ = std::thread([this] { readLoop(); });
  } catch (const std::system_error& e) {
    // No reader, no packets: the queue is closed at once.
    start_err_ = core::Error::New("start packet reader thread: " + core::ErrnoText(e.code().value()));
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
  // ready is false only when the deadline passed with no packet, no close and no stop.
  bool ready = cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_ || stopping_; });
  // Packets still queued are handed out before kClosed, so the consumer drains the queue after the
  // reader has ended.
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    // Unlocking before notifying lets the woken reader take the mutex at once.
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
      // Decoding happens before the lock is taken, so the consumer is never held up by it.
      DecodedPacket pkt = DecodePacket(link_type_, data, hdr->caplen, hdr->len, ts);
      std::unique_lock<std::mutex> lock(mu_);
      // A full queue blocks the reader instead of dropping packets, until the consumer takes one
      // or Stop is called.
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
      // Without a selectable descriptor the loop retries next_ex every 10 ms.
      int timeout = selectable >= 0 ? kPcapReadTimeoutMs : 10;
      if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
        const int err = errno;
        std::lock_guard<std::mutex> lock(mu_);
        // A failure during Stop is not recorded, so ReadError stays absent after Stop.
        if (!stopping_) read_err_ = core::Error::New("poll: " + core::ErrnoText(err));
        break;
      }
    } else {
      // The end of input (a capture file read to its end), or a read
      // error the reader cannot recover from: the latter is kept.
      if (rc != PCAP_ERROR_BREAK) {
        std::string text = pcap->geterr(handle_);
        // geterr can be empty for some status codes, and statustostr then names the code.
        if (text.empty()) text = pcap->statustostr(rc);
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_) read_err_ = core::Error::New(text);
      }
      break;
    }
  }
  // Every exit closes the queue, so a waiting NextPacket returns kClosed.
  closeQueue();
}

}  // namespace vantrel::actions
