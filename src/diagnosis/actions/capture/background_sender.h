// The background sender: HTTPS requests to the target hosts while the
// capture runs, so that the capture has traffic to show.
#pragma once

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
// destructor) cancels the wait and the request in flight and joins the
// thread, so no sender outlives its run.
class BackgroundSender {
 public:
  BackgroundSender() = default;
  ~BackgroundSender();
  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;

  // Starts the thread once; a thread that cannot be started sends nothing
  // and is not reported (the sender only adds traffic).
  void Start(const core::TextList& hosts);
  // Ends the sender: cancels what it waits for and joins it.
  void Stop();

 private:
  void run(const core::TextList& hosts);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<Context> in_flight_;
  std::thread thread_;
};

// One GET of https://<host>/v2/ through a fresh client; the answer is
// dropped and every failure ignored.
void triggerHTTPSRequest(const std::string& host, const Context& ctx = Context::Background());

}  // namespace vantrel::actions
