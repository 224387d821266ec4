// One libcurl URL handle: the parser behind every URL the tool requests, and
// behind the realm's host, so that what is shown and what is asked agree.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vantrel::actions {

class URLHandle {
 public:
  URLHandle() : h_(curl_url()) {}
  ~URLHandle() {
    if (h_ != nullptr) curl_url_cleanup(h_);
  }
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;

  // Parses `url` (relative to the URL already held, if any).
  CURLUcode Set(const std::string& url, unsigned flags) {
    if (h_ == nullptr) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(h_, CURLUPART_URL, url.c_str(), flags);
  }
  // Replaces one part of the URL held.
  CURLUcode SetPart(CURLUPart part, const std::string& text, unsigned flags = 0) {
    if (h_ == nullptr) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(h_, part, text.c_str(), flags);
  }
  // Whether the part is present; its text goes to `out`.
  bool Get(CURLUPart part, std::string* out, unsigned flags = 0) const {
    char* text = nullptr;
    if (h_ == nullptr || curl_url_get(h_, part, &text, flags) != CURLUE_OK || text == nullptr) return false;
    *out = text;
    curl_free(text);
    return true;
  }
  // The part's text, or "" when it is absent.
  std::string Part(CURLUPart part, unsigned flags = 0) const {
    std::string text;
    Get(part, &text, flags);
    return text;
  }
  // Whether the URL carries user information (user, password or options).
  bool HasUserInfo() const {
    std::string ignored;
    return Get(CURLUPART_USER, &ignored) || Get(CURLUPART_PASSWORD, &ignored) ||
           Get(CURLUPART_OPTIONS, &ignored);
  }
  // Drops the user information, which is then never sent.
  void DropUserInfo() {
    if (h_ == nullptr) return;
    curl_url_set(h_, CURLUPART_USER, nullptr, 0);
    curl_url_set(h_, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(h_, CURLUPART_OPTIONS, nullptr, 0);
  }
  // Drops the query and the fragment.
  void DropQueryAndFragment() {
    if (h_ == nullptr) return;
    curl_url_set(h_, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(h_, CURLUPART_FRAGMENT, nullptr, 0);
  }

 private:
  CURLU* h_;
};

}  // namespace vantrel::actions
