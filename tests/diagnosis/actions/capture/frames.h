// Builders of small frames for the capture tests, and a helper that runs
// frames through a capture file and the packet loop, as a capture would.
#pragma once

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/actions/capture/capture.h"
#include "diagnosis/actions/capture/traffic_analysis.h"

namespace vantrel::testframes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Flags as letters: S SYN, A ACK, F FIN, R RST, P PSH, U URG, E ECE, C CWR.
inline Bytes TCP(uint16_t sport, uint16_t dport, const std::string& flags, const Bytes& payload = {},
                 const Bytes& options = {}) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, 1000);
  put32(b, flags.find('A') != std::string::npos ? 2000 : 0);
  size_t header = 20 + options.size();
  b.push_back(static_cast<uint8_t>((header / 4) << 4));
  uint8_t f = 0;
  for (char c : flags) {
    switch (c) {
      case 'F':
        f |= 0x01;
        break;
      case 'S':
        f |= 0x02;
        break;
      case 'R':
        f |= 0x04;
        break;
      case 'P':
        f |= 0x08;
        break;
      case 'A':
        f |= 0x10;
        break;
      case 'U':
        f |= 0x20;
        break;
      case 'E':
        f |= 0x40;
        break;
      case 'C':
        f |= 0x80;
        break;
      default:
        break;
    }
  }
  b.push_back(f);
  put16(b, 65535);
  put16(b, 0);  // checksum, not checked by the decoder
  put16(b, 0);
  b = cat(b, options);
  return cat(b, payload);
}

inline Bytes UDP(uint16_t sport, uint16_t dport, const Bytes& payload = {}) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<uint16_t>(8 + payload.size()));
  put16(b, 0);
  return cat(b, payload);
}

inline Bytes ICMP(uint8_t type, uint8_t code, const Bytes& data = {0, 1, 0, 1}) {
  Bytes b{type, code, 0, 0};
  return cat(b, data);
}

inline Bytes IPv4(const std::string& src, const std::string& dst, uint8_t proto, const Bytes& payload,
                  const Bytes& options = {}, uint16_t frag = 0) {
  Bytes b;
  size_t header = 20 + options.size();
  b.push_back(static_cast<uint8_t>(0x40 | (header / 4)));
  b.push_back(0);
  put16(b, static_cast<uint16_t>(header + payload.size()));
  put16(b, 1);
  put16(b, frag);
  b.push_back(64);
  b.push_back(proto);
  put16(b, 0);
  uint8_t a[4];
  inet_pton(AF_INET, src.c_str(), a);
  b.insert(b.end(), a, a + 4);
  inet_pton(AF_INET, dst.c_str(), a);
  b.insert(b.end(), a, a + 4);
  b = cat(b, options);
  return cat(b, payload);
}

// `ext` is a chain of extension headers already encoded; `first` is the
// next-header value that leads into it (or the transport when ext is empty).
inline Bytes IPv6(const std::string& src, const std::string& dst, uint8_t first, const Bytes& payload,
                  const Bytes& ext = {}) {
  Bytes b{0x60, 0, 0, 0};
  put16(b, static_cast<uint16_t>(ext.size() + payload.size()));
  b.push_back(first);
  b.push_back(64);
  uint8_t a[16];
  inet_pton(AF_INET6, src.c_str(), a);
  b.insert(b.end(), a, a + 16);
  inet_pton(AF_INET6, dst.c_str(), a);
  b.insert(b.end(), a, a + 16);
  b = cat(b, ext);
  return cat(b, payload);
}

inline Bytes Ethernet(uint16_t ethertype, const Bytes& payload,
                      const std::vector<uint16_t>& vlan_tpids = {}) {
  Bytes b{0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  for (uint16_t tpid : vlan_tpids) {
    put16(b, tpid);
    put16(b, 100);
  }
  put16(b, ethertype);
  b = cat(b, payload);
  while (b.size() < 60) b.push_back(0);  // minimum frame: padding
  return b;
}

inline Bytes EthIPv4(const Bytes& ip) { return Ethernet(0x0800, ip); }
inline Bytes EthIPv6(const Bytes& ip) { return Ethernet(0x86DD, ip); }

// A TLS record header followed by `body`.
inline Bytes TLSRecord(uint8_t type, uint16_t version, const Bytes& body) {
  Bytes b{type};
  put16(b, version);
  put16(b, static_cast<uint16_t>(body.size()));
  return cat(b, body);
}

struct Frame {
  std::chrono::system_clock::time_point Time;
  Bytes Data;
};

// 2024-01-02 03:04:05 UTC plus an offset in microseconds.
inline std::chrono::system_clock::time_point At(int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1704164645) +
                                               std::chrono::microseconds(micros));
}

// Writes the frames to a capture file with the tool's writer.
inline std::string WriteCaptureFile(const std::string& path, const std::vector<Frame>& frames,
                                    int link_type = DLT_EN10MB) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open failed";
  actions::PcapFileWriter w(fd, path);
  std::string err = w.WriteFileHeader(1600, static_cast<uint32_t>(link_type)).Message();
  for (const Frame& f : frames) {
    if (!err.empty()) break;
    err = w.WritePacket(f.Time, f.Data.data(), static_cast<uint32_t>(f.Data.size()),
                        static_cast<uint32_t>(f.Data.size()))
              .Message();
  }
  ::close(fd);
  return err;
}

// Runs a capture file through the packet source and the packet loop, then
// the closing analysis: what a live run does with the same packets.
inline actions::PcapCaptureResult AnalyzeCaptureFile(const std::string& path,
                                                     const core::TextList& target_ips,
                                                     int64_t max_packets = 1000,
                                                     actions::PcapFileWriter* copy_to = nullptr) {
  actions::PcapCaptureResult result;
  result.TargetIPs = target_ips;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) {
    result.Error = errbuf;
    return result;
  }
  actions::HandshakeTable table;
  {
    actions::PacketSource source(p, pcap_datalink(p));
    core::Error err =
        actions::runPacketLoop(source, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                               max_packets, copy_to, result, table);
    if (err) result.Error = err.Message();
  }
  pcap_close(p);
  actions::analyzeTraffic(result, table);
  result.Success = result.Error.empty();
  return result;
}

// A scratch directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantrel-capture-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A scratch directory that a death test's child shares with its parent:
// the child runs the test again in a new process, which finds the parent's
// directory in the environment it inherited.
class SharedTempDir {
 public:
  SharedTempDir() {
    if (const char* inherited = std::getenv(kVar)) {
      path_ = inherited;
      return;
    }
    dir_.emplace();
    path_ = dir_->path();
    ::setenv(kVar, path_.c_str(), 1);
  }
  ~SharedTempDir() {
    if (dir_) ::unsetenv(kVar);
  }
  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kVar = "VANTREL_CAPTURE_TEST_DIR";
  // Made by the parent only: a death test's child ends without running
  // destructors, so a directory of its own would stay behind.
  std::optional<TempDir> dir_;
  std::string path_;
};

// Sets TZ for the lifetime of the object, so clock times print the same
// everywhere.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace vantrel::testframes
