#include "diagnosis/actions/dns.h"
#include "diagnosis/actions/dns_testing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "diagnosis/actions/host_name.h"
#include "diagnosis/actions/spinner.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

using Clock = std::chrono::steady_clock;

struct LookupAnswer {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  // Family of each address in answer order: 4 or 6 (IPv4-mapped counts as 4).
  std::vector<std::pair<int, std::string>> ordered;
  // Each address as a connection would use it, in answer order: IPv4 in
  // dotted-decimal form, IPv6 (IPv4-mapped included) in brackets.
  std::vector<std::string> connect;
  int gai_code = 0;
  int sys_errno = 0;
  // Why the name has no ASCII form to look up ("" when it has one).
  std::string name_reason;
};

// Hand-over from a lookup worker to the waiting caller. The worker never
// blocks on it: when the caller has stopped waiting the answer is dropped.
struct HandOver {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool cancelled = false;  // the caller's context was cancelled
  LookupAnswer answer;
};

// The compressed text form of an IPv6 address: lower-case hexadecimal
// groups without leading zeros, the first longest run of two or more zero
// groups written as "::". Only IPv4-mapped addresses keep the dotted tail;
// the C library would also write other addresses of the form ::a.b.c.d so.
std::string ipv6Text(const in6_addr& addr) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (IN6_IS_ADDR_V4MAPPED(&addr)) {
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string addrText(const sockaddr* sa, int* family) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *family = 4;
    return buf;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    *family = 4;
    return buf;
  }
  *family = 6;
  return ipv6Text(in6->sin6_addr);
}

// The name the C library is asked for: an IPv6 address with its zone as a
// URL writes it ("fe80::1%25eth0") is asked for with the zone as libcurl
// reads it ("fe80::1%eth0"), which is the form the C library reads.
std::string lookupName(const std::string& host) {
  const ZonedHost zoned = SplitZone(host);
  in6_addr addr{};
  if (!zoned.HasZone || inet_pton(AF_INET6, zoned.Address.c_str(), &addr) != 1) return host;
  return zoned.Address + "%" + zoned.Zone;
}

// Looks up the name's ASCII form (a name in UTF-8 is asked for as DNS holds
// it); a name that has none is not looked up.
LookupAnswer runLookup(const std::string& host, int family) {
  LookupAnswer out;
  const ASCIIHost name = HostToASCII(lookupName(host));
  if (!name.ok()) {
    out.gai_code = EAI_NONAME;
    out.name_reason = name.Reason;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.Name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    out.gai_code = rc;
    if (rc == EAI_SYSTEM) out.sys_errno = errno;
    return out;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    int fam = 0;
    std::string text = addrText(ai->ai_addr, &fam);
    out.ordered.emplace_back(fam, text);
    if (ai->ai_family == AF_INET) {
      out.ipv4.push_back(text);
      out.connect.push_back(text);
    } else {
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      out.ipv6.push_back(ipv6Text(a6));
      char buf[INET6_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
      out.connect.push_back(std::string("[") + buf + "]");
    }
  }
  freeaddrinfo(res);
  return out;
}

// Whether an IPv6 socket can be opened here; when not, a connection's
// lookup asks for IPv4 addresses only, as libcurl's own would.
bool ipv6Sockets() {
  static const bool works = [] {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
  }();
  return works;
}

// Runs getaddrinfo on a worker thread and waits for it until `deadline`, or
// until `ctx` is cancelled. Returns false on time-out or cancellation; the
// late answer is then dropped.
bool lookupUntil(const std::string& host, int family, Clock::time_point deadline, LookupAnswer* answer,
                 const Context& ctx = Context::Background()) {
  if (Clock::now() >= deadline || ctx.Cancelled()) return false;  // nothing is asked
  auto hand = std::make_shared<HandOver>();
  auto work = [hand, host, family] {
    LookupAnswer a = runLookup(host, family);
    {
      std::lock_guard<std::mutex> lock(hand->mu);
      hand->answer = std::move(a);
      hand->ready = true;
    }
    hand->cv.notify_all();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the lookup runs here, bounded only by the
    // resolver's own time-outs; an answer after the deadline is dropped.
    *answer = runLookup(host, family);
    return Clock::now() < deadline;
  }
  const Context::CancelWatch watch = ctx.OnCancel([hand] {
    {
      std::lock_guard<std::mutex> lock(hand->mu);
      hand->cancelled = true;
    }
    hand->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(hand->mu);
  if (!hand->cv.wait_until(lock, deadline, [&] { return hand->ready || hand->cancelled; })) return false;
  if (!hand->ready) return false;
  *answer = std::move(hand->answer);
  return true;
}

// The resolver's reason in lower-case words, telling apart a name that
// does not exist, a name without addresses of the family, and failures.
std::string gaiReason(const LookupAnswer& a) {
  if (!a.name_reason.empty()) return a.name_reason;
  switch (a.gai_code) {
    case EAI_NONAME:
      return "no such host";
#ifdef EAI_NODATA
    case EAI_NODATA:
      return "no address associated with hostname";
#endif
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_FAIL:
      return "non-recoverable failure in name resolution";
    case EAI_SYSTEM:
      return a.sys_errno != 0 ? core::ToLower(core::ErrnoText(a.sys_errno)) : "system error";
    default:
      return core::ToLower(gai_strerror(a.gai_code));
  }
}

core::Error lookupError(const std::string& host, const LookupAnswer& a) {
  const std::string msg = fmt::format("lookup {}: {}", HostWithASCIIForm(host), gaiReason(a));
  if (a.gai_code == EAI_AGAIN) return core::Error::Network(msg, 0, false);
  return core::Error::Network(msg, a.sys_errno);
}

core::Error timeoutError(const std::string& host) {
  return core::Error::Network(fmt::format("lookup {}: i/o timeout", HostWithASCIIForm(host)), 0, true);
}

// The addresses of one family (AF_INET or AF_INET6) under the deadline,
// each once in answer order; none, with the reason in `err`, on failure.
std::vector<std::string> familyLookup(const std::string& host, int family, Clock::time_point deadline,
                                      core::Error* err) {
  LookupAnswer a;
  if (!lookupUntil(host, family, deadline, &a)) {
    *err = timeoutError(host);
    return {};
  }
  if (a.gai_code != 0) {
    *err = lookupError(host, a);
    return {};
  }
  return DistinctInOrder(family == AF_INET ? a.ipv4 : a.ipv6);
}

std::string part(const std::vector<std::string>& addrs, const core::Error& err) {
  if (!addrs.empty()) {
    std::string s;
    for (const auto& a : addrs) {
      if (!s.empty()) s += '\n';
      s += a;
    }
    return s;
  }
  if (err) return "(error: " + err.Message() + ")";
  return "(none)";
}

}  // namespace

DigResult ResolveDNSNativeWithOptions(const std::string& domain, std::chrono::milliseconds limit) {
  DigResult r;
  r.Command = fmt::format("getaddrinfo {} (AF_INET, then AF_INET6; system resolver)", domain);
  const Clock::time_point deadline = Clock::now() + limit;
  // A registry on another port is looked up by its host name.
  const std::string host = core::SplitHostPort(domain).Host;

  core::Error err4, err6;
  r.ResolvedIPv4 = familyLookup(host, AF_INET, deadline, &err4);
  r.ResolvedIPv6 = familyLookup(host, AF_INET6, deadline, &err6);

  r.Output = "A records:\n" + part(r.ResolvedIPv4, err4) + "\n\nAAAA records:\n" + part(r.ResolvedIPv6, err6);
  if (r.ResolvedIPv4.empty() && r.ResolvedIPv6.empty()) {
    if (err4) {
      r.Error = err4.Message();
    } else if (err6) {
      r.Error = err6.Message();
    }
  }
  return r;
}

DigResult DigDomain(const std::string& domain) {
  DigResult r;
  RunWithProgress("Resolving DNS for " + domain,
                  [&] { r = ResolveDNSNativeWithOptions(domain, std::chrono::seconds(10)); });
  return r;
}

std::tuple<std::string, std::string, core::Error> lookupActualIP(const std::string& domain,
                                                                 std::chrono::milliseconds limit) {
  LookupAnswer a;
  const std::string host = core::SplitHostPort(domain).Host;
  if (!lookupUntil(host, AF_UNSPEC, Clock::now() + limit, &a)) {
    return {
        "", "",
        core::Error::Network(fmt::format("timeout resolving IP for {}", HostWithASCIIForm(domain)), 0, true)};
  }
  if (a.gai_code != 0) return {"", "", lookupError(host, a)};
  if (a.ordered.empty())
    return {"", "", core::Error::New(fmt::format("no IP addresses found for {}", HostWithASCIIForm(domain)))};
  const auto& first = a.ordered.front();
  return {first.second, first.first == 4 ? "IPv4" : "IPv6", core::Error()};
}

std::tuple<std::string, std::string, core::Error> GetActualIP(const std::string& domain) {
  std::tuple<std::string, std::string, core::Error> r;
  RunWithProgress("Getting actual IP for " + domain,
                  [&] { r = lookupActualIP(domain, std::chrono::seconds(10)); });
  return r;
}

std::vector<std::string> DistinctInOrder(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const std::string& a : addrs) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

ConnectLookup LookupForConnect(const std::string& host, std::chrono::steady_clock::time_point deadline,
                               const Context& ctx) {
  ConnectLookup out;
  LookupAnswer a;
  if (!lookupUntil(host, ipv6Sockets() ? AF_UNSPEC : AF_INET, deadline, &a, ctx)) {
    out.Reason = ctx.Cancelled() ? "operation was canceled" : "i/o timeout";
    return out;
  }
  if (a.gai_code != 0) {
    out.Reason = gaiReason(a);
    return out;
  }
  out.Addresses = DistinctInOrder(a.connect);
  if (out.Addresses.empty()) out.Reason = "no address associated with hostname";
  return out;
}

}  // namespace vantrel::actions
