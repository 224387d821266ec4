// The body of a response as the client reads it. Every request asks for
// gzip alone ("Accept-Encoding: gzip"), and the body is taken as the pulling
// clients take it:
//  * without a Content-Encoding, or with "identity", as it arrives;
//  * with "gzip" (in any case), decoded here with zlib, every member of a
//    stream made of several members in turn;
//  * in any other encoding (deflate, br, zstd, "gzip, gzip", x-gzip …), not
//    at all: the encoding was not asked for, and its bytes are not the body.
// A body that does not decode (bytes after the last member that are not a
// member, a stream that ends inside a member, data that is not gzip) is the
// server's fault, never the network's. The size limit counts both the bytes
// received and the bytes they decode to, so neither a small body that
// decodes to far more nor an endless one that decodes to nothing gets past
// it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vantrel::actions::internal {

class BodyReader {
 public:
  // `content_encoding`: the response's Content-Encoding value ("" when it
  // has none); `limit`: the most bytes taken, received and decoded alike.
  BodyReader(const std::string& content_encoding, std::size_t limit);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Takes the next bytes received and appends what they decode to to
  // `body`. False when the body is to be read no further: it went past the
  // limit (Oversize) or does not decode (Undecodable).
  bool Add(const char* data, std::size_t len, std::string* body);
  // The body has ended: false when it stopped inside a gzip member
  // (Undecodable then says so).
  bool Finish();

  bool Oversize() const { return oversize_; }
  // Why the body does not decode; "" while it does.
  const std::string& Undecodable() const { return undecodable_; }

 private:
  enum class Coding { kIdentity, kGzip, kRefused };
  bool inflate(const unsigned char* data, std::size_t len, std::string* body);
  void openMember();

  Coding coding_;
  std::size_t limit_;
  std::size_t received_ = 0;
  bool oversize_ = false;
  std::string undecodable_;
  struct Gzip;                  // zlib's state, made on the first gzip byte
  std::unique_ptr<Gzip> gzip_;  // never moved once made: zlib points into it
};

}  // namespace vantrel::actions::internal
