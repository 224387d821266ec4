#include "diagnosis/actions/http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "diagnosis/actions/dns.h"
#include "diagnosis/actions/host_name.h"
#include "diagnosis/actions/http/http_client_testing.h"
#include "diagnosis/actions/http/http_exchange.h"
#include "diagnosis/actions/http/http_failure.h"
#include "diagnosis/actions/http/http_proxy.h"
#include "diagnosis/actions/http/http_redirect.h"
#include "diagnosis/actions/http/http_request_checks.h"
#include "diagnosis/actions/http/http_url.h"
#include "diagnosis/actions/http/trust_store.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

using internal::Clock;
using internal::Exchange;

// ---- the shared pool ----------------------------------------------------

// The connection pool, TLS sessions and DNS answers shared by every request
// of the shared setup. A pooled connection and a stored TLS session were
// verified against one set of trusted certificates: when the environment
// names other ones, later requests get a pool of their own.
class SharedPool {
 public:
  static SharedPool& Get() {
    static SharedPool* pool = new SharedPool();  // lives for the whole process
    return *pool;
  }
  // The pool for requests verified against `trust`; null when libcurl could
  // not make one (a later request tries again).
  CURLSH* handle(const TrustSources& trust) {
    std::lock_guard<std::mutex> lock(mu_);
    if (share_ == nullptr || trust != trust_) {
      // A share still in use by a running transfer cannot be freed; the
      // old one is kept (this happens only when the environment changes).
      if (share_ != nullptr) retired_.push_back(share_);
      share_ = newShare();
      trust_ = trust;
    }
    return share_;
  }
  // Later requests get a new pool; the old one is kept like a retired one.
  void empty() {
    std::lock_guard<std::mutex> lock(mu_);
    if (share_ != nullptr) retired_.push_back(share_);
    share_ = nullptr;
  }
  // A transfer of the shared setup begins or ends on this thread. The pool
  // serves one thread at a time (see http_client.h): a transfer that begins
  // while another thread's is running ends the process.
  void enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (users_ > 0 && user_ != std::this_thread::get_id()) {
      internal::ThreadRuleBroken(
          "the shared HTTP setup was used by two threads at once; libcurl's shared connection pool "
          "serves one thread at a time (use the fresh setup off the main thread)");
    }
    user_ = std::this_thread::get_id();
    ++users_;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --users_;
  }

 private:
  SharedPool() { internal::GlobalInit(); }
  CURLSH* newShare() {
    CURLSH* share = internal::Libcurl().share_init.load()();
    if (share == nullptr) return nullptr;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return share;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<SharedPool*>(userp)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<SharedPool*>(userp)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  std::mutex mu_;
  CURLSH* share_ = nullptr;
  TrustSources trust_;
  std::vector<CURLSH*> retired_;
  std::array<std::mutex, kLocks> mutexes_;
  std::thread::id user_;
  int users_ = 0;
};

// The shared pool held by one transfer, from before its handle takes the
// pool until after the handle is gone.
class SharedUse {
 public:
  SharedUse() { SharedPool::Get().enter(); }
  ~SharedUse() { SharedPool::Get().leave(); }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
};

// ---- one hop --------------------------------------------------------------

// Whether libcurl would look `host` up: not an address, nor a name it
// answers itself.
bool needsLookup(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return false;
  const std::string h = core::ToLower(host);
  if (h == "localhost" || h == "localhost.") return false;
  static const std::string kLocal = ".localhost";
  return !(h.size() > kLocal.size() && h.compare(h.size() - kLocal.size(), kLocal.size(), kLocal) == 0);
}

// Why an exchange that libcurl ended without an error gave no final
// response, named after the last interim status.
std::string noFinalResponse(int status) {
  static const std::array<std::pair<int, const char*>, 4> kInterim = {{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
  }};
  if (status == 0) return "the server sent no final response";
  std::string answered = std::to_string(status);
  for (const auto& [code, text] : kInterim) {
    if (code == status) answered += std::string(" ") + text;
  }
  return fmt::format("the server answered {} and no final response", answered);
}

const char* methodWord(const std::string& method) {
  // The request is named the way the method reads in prose: "Get".
  if (method == "GET") return "Get";
  if (method == "HEAD") return "Head";
  if (method == "POST") return "Post";
  return nullptr;
}

// A URL whose host is converted to its ASCII form is named with that form
// beside it: Get "https://bücher.example/v2/" (xn--bcher-kva.example).
std::string requestName(const std::string& method, const std::string& url) {
  const char* word = methodWord(method);
  std::string m = word ? word : method;
  return fmt::format("{} \"{}\"{}", m, url, ASCIIFormBesideURL(url));
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The end of a call, when it has one.
struct Deadline {
  bool set = false;
  Clock::time_point at{};
};

struct HopOutcome {
  core::Error err;
  bool arrived = false;  // the response head arrived
  // An HTTP/2 connection refused the request before any part of an answer
  // arrived: a GOAWAY left its stream unprocessed.
  bool refused = false;
};

// One request/response without following redirects: checked, set up on a
// handle of its own, then performed. `name` is how its messages name the
// request.
class Hop {
 public:
  // `resend`: the request was refused unprocessed once, and goes again on
  // a new connection.
  Hop(const HTTPClientOptions& opts, Exchange& x, Deadline deadline, bool resend)
      : opts_(opts), x_(x), deadline_(deadline), resend_(resend) {}
  HopOutcome run(const std::string& name, const std::string& method, const std::string& url_in,
                 const Headers& headers);

 private:
  core::Error check(const std::string& url_in, const Headers& headers);
  core::Error setUp(const std::string& method, const Headers& headers);
  core::Error setHeaders(const Headers& headers);
  core::Error append(std::unique_ptr<curl_slist, SlistDeleter>* list, const std::string& line);
  void setLimits();
  struct Lookup {
    std::string host;
    int port;
    bool of_proxy;
  };
  std::vector<Lookup> lookups();
  core::Error perform(CURLcode* rc);
  HopOutcome finish(CURLcode rc);

  const HTTPClientOptions& opts_;
  Exchange& x_;
  const Deadline deadline_;
  const bool resend_;
  std::string url_, name_, scheme_, proxy_;
  std::string wire_url_;  // url_ with its host in ASCII form, as libcurl gets it
  internal::URLParts parts_;
  internal::URLParts proxy_parts_;  // when a proxy is used and its URL parses
  TrustUse trust_;
  // Declared before the handle, so that the pool is let go after it.
  std::optional<SharedUse> shared_use_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> header_list_;
  std::unique_ptr<curl_slist, SlistDeleter> answers_;
};

HopOutcome Hop::run(const std::string& name, const std::string& method, const std::string& url_in,
                    const Headers& headers) {
  HopOutcome out;
  name_ = name;
  if ((out.err = check(url_in, headers))) return out;
  if ((out.err = setUp(method, headers))) return out;
  CURLcode rc = CURLE_OK;
  if ((out.err = perform(&rc))) return out;
  return finish(rc);
}

// The checks made before anything is sent.
core::Error Hop::check(const std::string& url_in, const Headers& headers) {
  // User information in a URL is never sent (libcurl would turn it into a
  // Basic Authorization header), nor shown.
  url_ = internal::StripUserInfo(url_in);
  scheme_ = internal::SchemeOf(url_);
  if (scheme_ != "http" && scheme_ != "https") {
    return core::Error::Network(fmt::format("{}: unsupported protocol scheme \"{}\"", name_, scheme_));
  }
  // libcurl gets the URL with its host in ASCII form (IDNA): the name that is
  // looked up, connected to, sent as Host and as the TLS server name, and
  // checked against the certificate. The request keeps its name as written.
  const ASCIIURL wire = URLToASCII(url_);
  if (!wire.Reason.empty()) return core::Error::Network(fmt::format("{}: {}", name_, wire.Reason));
  wire_url_ = wire.URL;
  std::string why;
  if (!internal::SplitURL(wire_url_, &parts_, &why))
    return core::Error::Network(fmt::format("{}: {}", name_, why));
  // Every request passes here: a header that could end its line early is
  // refused before anything is sent.
  return internal::CheckHeaders(name_, headers);
}

core::Error Hop::setUp(const std::string& method, const Headers& headers) {
  easy_.reset(internal::Libcurl().easy_init.load()());
  CURL* h = easy_.get();
  if (h == nullptr) {
    // Out of memory, or libcurl not set up: nothing could be sent.
    return core::Error::New(name_ + ": libcurl could not make a transfer handle (curl_easy_init failed)");
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, wire_url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl decodes nothing: the request asks for gzip alone (see
  // setHeaders), and a body that is read is decoded as it arrives by the
  // exchange, as the pulling clients decode it (http_body.h).
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  trust_ = TrustUse{CurrentTrustSources(), {}, &internal::WatchTLS};
  if (core::Error no_store = UseSharedTrustStore(h, &trust_)) return core::Error::WrapPrefix(name_, no_store);

  if (opts_.Setup == ClientSetup::kShared) {
    shared_use_.emplace();
    CURLSH* share = SharedPool::Get().handle(trust_.sources);
    if (share == nullptr) {
      // Out of memory: without the pool this is not the shared setup.
      return core::Error::New(name_ +
                              ": libcurl could not make the shared connection pool (curl_share_init failed)");
    }
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (resend_) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    proxy_ = ProxyForURL(wire_url_);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (core::Error bad_proxy = internal::CheckProxyURL(name_, proxy_)) return bad_proxy;
  // The proxy is always chosen here: libcurl's own reading of the
  // environment is switched off.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!proxy_.empty()) {
    // A proxy URL without a port is reached at its scheme's port.
    curl_easy_setopt(h, CURLOPT_PROXYPORT,
                     static_cast<long>(internal::ProxyPort(proxy_, internal::SchemeOf(proxy_))));
  }
  if (core::Error no_headers = setHeaders(headers)) return no_headers;
  setLimits();
  x_.attach(h);
  return core::Error();
}

// Adds a line to a libcurl list. A list that cannot grow is an error: a
// request without one of its headers, or without a lookup's answer, is not
// the request that was asked for.
core::Error Hop::append(std::unique_ptr<curl_slist, SlistDeleter>* list, const std::string& line) {
  curl_slist* grown = internal::Libcurl().slist_append.load()(list->get(), line.c_str());
  if (grown == nullptr) {
    return core::Error::New(name_ +
                            ": libcurl could not add to a list of the request (curl_slist_append failed)");
  }
  // The list keeps its head, or begins with the new item.
  (void)list->release();
  list->reset(grown);
  return core::Error();
}

core::Error Hop::setHeaders(const Headers& headers) {
  bool has_accept = false;
  for (const auto& [k, v] : headers.All()) {
    if (core::EqualFold(k, "Accept")) has_accept = true;
    if (core::Error err = append(&header_list_, v.empty() ? k + ";" : k + ": " + v)) return err;
  }
  if (!has_accept) {
    if (core::Error err = append(&header_list_, "Accept:")) return err;
  }
  // Compressed bodies are asked for as the pulling clients ask for them:
  // gzip alone, on every request of both setups.
  if (!headers.Has("Accept-Encoding")) {
    if (core::Error err = append(&header_list_, "Accept-Encoding: gzip")) return err;
  }
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, header_list_.get());
  return core::Error();
}

// libcurl counts its limits from the start of each run of the transfer.
void Hop::setLimits() {
  if (!deadline_.set) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_.at - Clock::now()).count();
  if (left < 1) left = 1;
  curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(easy_.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
  x_.has_deadline = true;
  x_.deadline = deadline_.at;
}

// The names libcurl looks up for a new connection, in its order: the
// proxy's, then the request's unless the proxy resolves it.
std::vector<Hop::Lookup> Hop::lookups() {
  std::vector<Lookup> names;
  if (!proxy_.empty() && internal::SplitURL(proxy_, &proxy_parts_, nullptr)) {
    names.push_back({proxy_parts_.host, internal::ProxyPort(proxy_, proxy_parts_.scheme), true});
  }
  if (proxy_.empty() || proxy_parts_.scheme == "socks4" || proxy_parts_.scheme == "socks5") {
    names.push_back({parts_.host, parts_.port, false});
  }
  names.erase(
      std::remove_if(names.begin(), names.end(), [](const Lookup& l) { return !needsLookup(l.host); }),
      names.end());
  return names;
}

// Runs the transfer. libcurl is stopped before each lookup of a new
// connection, which is made here instead and handed to it: so a lookup that
// fails gives its own reason, and one that runs out of time is named as a
// lookup. A request that goes on a pooled connection looks nothing up.
core::Error Hop::perform(CURLcode* rc) {
  CURL* h = easy_.get();
  const auto names = lookups();
  std::size_t next = 0;
  for (;;) {
    x_.stop_at_lookup = next < names.size();
    x_.stopped_at_lookup = false;
    {
      internal::RunningExchange running(&x_);
      *rc = curl_easy_perform(h);
    }
    if (!x_.stopped_at_lookup) return core::Error();
    const Lookup& lookup = names[next++];
    ConnectLookup found = LookupForConnect(
        lookup.host, deadline_.set ? deadline_.at : Clock::now() + std::chrono::hours(24), x_.ctx);
    if (found.Addresses.empty()) {
      const CURLcode failed = lookup.of_proxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST;
      internal::TransferFacts facts =
          internal::ReadTransferFacts(h, failed, "", x_, name_, scheme_, parts_, proxy_);
      facts.lookup_reason = found.Reason;
      if (!lookup.of_proxy) facts.host = lookup.host;
      return internal::WordTransferFailure(facts);
    }
    std::string entry = fmt::format("{}:{}:", lookup.host, lookup.port);
    for (std::size_t i = 0; i < found.Addresses.size(); ++i) entry += (i ? "," : "") + found.Addresses[i];
    if (core::Error err = append(&answers_, entry)) return err;
    curl_easy_setopt(h, CURLOPT_RESOLVE, answers_.get());
    errbuf_[0] = '\0';
    setLimits();
  }
}

HopOutcome Hop::finish(CURLcode rc) {
  HopOutcome out;
  // The store's own reason in place of libcurl's note on the callback.
  if (rc == CURLE_SSL_CACERT_BADFILE && !trust_.error.empty()) {
    std::snprintf(errbuf_, sizeof errbuf_, "%s", trust_.error.c_str());
  }
  out.arrived = x_.head_done;
  x_.resp.URL = url_;
  if (!x_.bad_head.empty()) {
    // The server answered, in a form that cannot be read.
    out.err = core::Error::New(fmt::format("{}: {}", name_, x_.bad_head));
    return out;
  }
  // The exchange ended without a final response although the server
  // answered: only with an interim (1xx) one, such as a switch of protocols
  // that was never asked for. libcurl reports this as a success (when
  // anything followed the interim head) or as an empty reply.
  const bool interim_only = !x_.head_done && x_.resp.StatusCode >= 100 && x_.resp.StatusCode < 200;
  if (rc == CURLE_OK || (interim_only && rc == CURLE_GOT_NOTHING)) {
    if (!x_.head_done) {
      out.err = core::Error::New(fmt::format("{}: {}", name_, noFinalResponse(x_.resp.StatusCode)));
    } else if (!x_.endBody()) {
      // The body ended cleanly inside a gzip member.
      out.err = internal::WordTransferFailure(
          internal::ReadTransferFacts(easy_.get(), rc, errbuf_, x_, name_, scheme_, parts_, proxy_));
    }
    return out;
  }
  if (x_.stop_body && !x_.deadline_hit && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)) {
    return out;
  }
  out.refused = x_.refusedUnprocessed();
  internal::TransferFacts facts =
      internal::ReadTransferFacts(easy_.get(), rc, errbuf_, x_, name_, scheme_, parts_, proxy_);
  facts.trust_file_unloaded = trust_.file_unloaded;
  facts.resent = resend_;
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    // A lookup libcurl made itself: only its words are known.
    const std::string said = core::ToLower(core::TrimSpace(errbuf_));
    facts.lookup_reason = said.empty() ? "could not resolve host" : said;
  }
  out.err = internal::WordTransferFailure(facts);
  return out;
}

// ---- the call -------------------------------------------------------------

// The end of a call: its own limit, or the context's deadline when sooner.
Deadline callDeadline(const HTTPClientOptions& opts, const HTTPRequest& req) {
  Deadline d;
  d.set = opts.Timeout.count() > 0;
  d.at = Clock::now() + opts.Timeout;
  if (auto ctx_deadline = req.Ctx.Deadline()) {
    d.at = d.set ? std::min(d.at, *ctx_deadline) : *ctx_deadline;
    d.set = true;
  }
  return d;
}

std::pair<HTTPResponse, core::Error> doRequest(const HTTPClientOptions& opts, const HTTPRequest& req,
                                               bool read_body, bool* arrived) {
  if (arrived) *arrived = false;
  if (core::Error no_libcurl = internal::GlobalInit()) {
    return {HTTPResponse(),
            core::Error::WrapPrefix(requestName(req.Method, internal::StripUserInfo(req.URL)), no_libcurl)};
  }
  const Deadline deadline = callDeadline(opts, req);
  std::string url = internal::StripUserInfo(req.URL);
  Headers headers = req.Header;
  int redirects = 0;
  std::string withheld;
  bool resend = false;
  for (;;) {
    // A redirect target is named without its query: a pre-signed URL
    // carries its credentials there.
    const std::string name =
        requestName(req.Method, redirects > 0 ? internal::ShownRedirectTarget(url) : url);
    if (req.Ctx.Cancelled()) return {HTTPResponse(), core::Error::Network(name + ": context canceled")};
    if (deadline.set && Clock::now() >= deadline.at) {
      return {HTTPResponse(),
              core::Error::Network(name + ": timeout awaiting response headers", 0, /*timeout=*/true)};
    }
    Exchange x;
    x.read_body = read_body;
    x.follow = opts.FollowRedirects;
    x.shared = opts.Setup == ClientSetup::kShared;
    x.ctx = req.Ctx;
    HopOutcome hop = Hop(opts, x, deadline, resend).run(name, req.Method, url, headers);
    // A request that an HTTP/2 connection refused unprocessed goes once
    // more, on a new connection, as the clients' transport sends it again.
    if (hop.refused && !resend) {
      resend = true;
      continue;
    }
    resend = false;
    if (!hop.arrived) return {HTTPResponse(), hop.err};

    if (opts.FollowRedirects && x.isRedirect()) {
      if (opts.MaxRedirects > 0 && redirects >= opts.MaxRedirects) {
        return {HTTPResponse(),
                core::Error::Network(fmt::format("{}: stopped after {} redirects", name, opts.MaxRedirects))};
      }
      auto [next, bad_location] = internal::FollowRedirect(name, url, x.resp.Header.Get("Location"), headers);
      if (bad_location) return {HTTPResponse(), bad_location};
      url = next.url;
      headers = next.headers;
      if (withheld.empty() && next.auth_dropped) withheld = internal::ShownRedirectTarget(url);
      ++redirects;
      continue;
    }
    if (arrived) *arrived = true;
    x.resp.AuthorizationWithheld = withheld;
    // Without a body to read, nothing after the head can fail the call.
    if (!read_body) return {std::move(x.resp), core::Error()};
    return {std::move(x.resp), hop.err};
  }
}

}  // namespace

// ---- Headers ------------------------------------------------------------

void Headers::Set(const std::string& name, const std::string& value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(const std::string& name, const std::string& value) { items_.emplace_back(name, value); }

void Headers::Del(const std::string& name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& kv) { return core::EqualFold(kv.first, name); }),
               items_.end());
}

std::string Headers::Get(const std::string& name) const {
  for (const auto& kv : items_) {
    if (core::EqualFold(kv.first, name)) return kv.second;
  }
  return "";
}

bool Headers::Has(const std::string& name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return core::EqualFold(kv.first, name); });
}

// ---- requests and clients -------------------------------------------------

std::pair<HTTPRequest, core::Error> NewRequest(const Context& ctx, const std::string& method,
                                               const std::string& url) {
  HTTPRequest r;
  r.Method = method;
  r.URL = url;
  r.Ctx = ctx;
  // A URL without a scheme builds; sending it fails (unsupported scheme).
  if (internal::HasScheme(url)) {
    internal::URLParts parts;
    std::string why;
    if (!internal::SplitURL(url, &parts, &why)) {
      return {HTTPRequest(),
              core::Error::Network(fmt::format("parse \"{}\": {}", internal::RedactUserInfo(url), why))};
    }
  }
  return {r, core::Error()};
}

HTTPClient HTTPClient::Shared(std::chrono::milliseconds timeout) {
  return HTTPClient(HTTPClientOptions{ClientSetup::kShared, timeout, /*follow=*/true, /*max_redirects=*/10});
}

HTTPClient HTTPClient::Fresh(std::chrono::milliseconds timeout, bool follow_redirects) {
  return HTTPClient(HTTPClientOptions{ClientSetup::kFresh, timeout, follow_redirects, /*max_redirects=*/0});
}

std::pair<HTTPResponse, core::Error> HTTPClient::Do(const HTTPRequest& req) const {
  return doRequest(opts_, req, /*read_body=*/false, nullptr);
}

std::pair<HTTPResponse, core::Error> HTTPClient::DoAndRead(const HTTPRequest& req,
                                                           bool* response_arrived) const {
  return doRequest(opts_, req, /*read_body=*/true, response_arrived);
}

void EmptySharedPoolForTesting() { SharedPool::Get().empty(); }

}  // namespace vantrel::actions
