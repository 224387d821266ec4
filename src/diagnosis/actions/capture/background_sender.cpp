/*
 * Runs trigger traffic on one background thread: after a short delay it sends a GET of "/v2/" to
 * each host in turn, each through a fresh client limited to request_limit_. Start launches the
 * thread at most once, and never after Stop. Stop sets stopping_ under mu_, cancels the context in
 * flight and wakes the wait before joining. The thread checks stopping_ under the same mutex
 * before each host.
 */
#include "diagnosis/actions/capture/background_sender.h"

#include <chrono>

#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/useragent.h"

namespace vantrel::actions {
namespace {

constexpr std::chrono::milliseconds kSenderStartDelay{100};

}  // namespace

BackgroundSender::~BackgroundSender() { Stop(); }

void BackgroundSender::Start(const core::TextList& hosts) {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stopping_) return;
  try {
    thread_ = std::thread([this, hosts] { run(hosts); });
  } catch (...) {
    // No thread to spare: no trigger traffic, nothing else changes.
  }
}

void BackgroundSender::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (in_flight_) in_flight_->Cancel();
  }
  cv_.notify_all();
  // The join happens outside the lock: run takes mu_, so joining while holding it would deadlock.
  if (thread_.joinable()) thread_.join();
}

void BackgroundSender::run(const core::TextList& hosts) {
  try {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate makes the wait return true when Stop came during the delay, so no request is
      // sent.
      if (cv_.wait_for(lock, kSenderStartDelay, [this] { return stopping_; })) return;
    }
    for (const std::string& host : hosts) {
      Context ctx = Context::WithTimeout(request_limit_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        // This is published under mu_ so that Stop can cancel the request that is under way.
        in_flight_ = ctx;
      }
      triggerHTTPSRequest(host, ctx, request_limit_);
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_.reset();
    }
  } catch (...) {
    // A sender's failure is never reported.
  }
}

void triggerHTTPSRequest(const std::string& host, const Context& ctx, std::chrono::milliseconds limit) {
  HTTPClientOptions opts;
  opts.Setup = ClientSetup::kFresh;
  opts.Timeout = limit;
  opts.FollowRedirects = true;
  opts.MaxRedirects = 10;
  HTTPClient client(opts);
  auto [req, err] = NewRequest(ctx, "GET", "https://" + host + "/v2/");
  if (err) return;
  std::string agent = userAgent();
  if (!agent.empty()) req.Header.Set("User-Agent", agent);
  // The answer is neither read nor looked at; a failure is not reported.
  client.Do(req);
}

}  // namespace vantrel::actions
