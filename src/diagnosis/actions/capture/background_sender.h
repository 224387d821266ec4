// The background sender: HTTPS requests to the target hosts while the
// capture runs, so that the capture has traffic to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "diagnosis/actions/context.h"
#include "diagnosis/core/value.h"

namespace vantrel::actions {

// One sender, owned by the run that started it. After 100 ms it sends one
// trigger request per host, in order, on a thread of its own. Stop (and the
// destructor) cancels, and then joins the thread, so no sender outlives its
// run:
// - the start delay and the requests not yet begun: nothing more is sent;
// - the name lookup of the request in flight, at once: the lookup's worker
//   is left to finish on its own and its answer is dropped (only a lookup
//   that had to run on the sender's thread, for want of a thread of its own,
//   ends by the resolver's time-outs);
// - the request in flight once connected: libcurl notices at its next
//   progress check, within about a second.
class BackgroundSender {
 public:
  // `request_limit` bounds each trigger request (5 s unless a test asks
  // for another).
  explicit BackgroundSender(std::chrono::milliseconds request_limit = std::chrono::seconds(5))
      : request_limit_(request_limit) {}
  ~BackgroundSender();
  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;

  // Starts the thread once; a thread that cannot be started sends nothing
  // and is not reported (the sender only adds traffic).
  void Start(const core::TextList& hosts);
  // Ends the sender as above: cancels what it waits for and joins it.
  void Stop();

 private:
  void run(const core::TextList& hosts);

  const std::chrono::milliseconds request_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<Context> in_flight_;
  std::thread thread_;
};

// One GET of https://<host>/v2/ through a fresh client, within `limit`; the
// answer is dropped and every failure ignored.
void triggerHTTPSRequest(const std::string& host, const Context& ctx = Context::Background(),
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vantrel::actions
