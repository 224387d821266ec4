#include "diagnosis/actions/http/http_body.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>

#include "diagnosis/core/strings.h"

namespace vantrel::actions::internal {

// One inflater for the whole body, reset at the start of each member.
struct BodyReader::Gzip {
  z_stream z{};
  gz_header header{};      // a member's header: done is 1 once it is read, -1 when it is no gzip
  bool ready = false;      // inflateInit2 succeeded
  bool opened = false;     // a member was opened before
  bool in_member = false;  // bytes of a member were taken and its end is not reached
  int members = 0;         // members decoded whole
  ~Gzip() {
    if (ready) inflateEnd(&z);
  }
};

BodyReader::BodyReader(const std::string& content_encoding, std::size_t limit) : limit_(limit) {
  // As the pulling clients read it: the value whole, without case.
  const std::string coding = core::TrimSpace(content_encoding);
  if (coding.empty() || core::EqualFold(coding, "identity")) {
    coding_ = Coding::kIdentity;
  } else if (core::EqualFold(coding, "gzip")) {
    coding_ = Coding::kGzip;
  } else {
    coding_ = Coding::kRefused;
  }
}

BodyReader::~BodyReader() = default;

bool BodyReader::Add(const char* data, std::size_t len, std::string* body) {
  if (oversize_ || !undecodable_.empty()) return false;
  if (len == 0) return true;
  if (coding_ == Coding::kRefused) {
    undecodable_ = "the encoding was not asked for (the request accepts gzip only)";
    return false;
  }
  received_ += len;
  if (received_ > limit_) {
    oversize_ = true;
    return false;
  }
  if (coding_ == Coding::kIdentity) {
    body->append(data, len);  // no more than was received
    return true;
  }
  return inflate(reinterpret_cast<const unsigned char*>(data), len, body);
}

void BodyReader::openMember() {
  Gzip& g = *gzip_;
  if (g.opened) inflateReset(&g.z);
  g.opened = true;
  g.header = gz_header{};
  inflateGetHeader(&g.z, &g.header);
  g.in_member = true;
}

bool BodyReader::inflate(const unsigned char* data, std::size_t len, std::string* body) {
  if (!gzip_) {
    gzip_ = std::make_unique<Gzip>();
    if (inflateInit2(&gzip_->z, 15 + 16) != Z_OK) {  // the gzip wrapper only
      undecodable_ = "zlib could not be set up";
      return false;
    }
    gzip_->ready = true;
  }
  Gzip& g = *gzip_;
  std::array<unsigned char, 16 * 1024> out;
  // No more than the limit was received, so `len` is within zlib's counters.
  g.z.next_in = data;
  g.z.avail_in = static_cast<uInt>(len);
  while (g.z.avail_in > 0) {
    // What follows the end of a member is the next member, or no gzip.
    if (!g.in_member) openMember();
    g.z.next_out = out.data();
    g.z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::inflate(&g.z, Z_NO_FLUSH);
    const std::size_t produced = out.size() - g.z.avail_out;
    if (body->size() + produced > limit_) {
      oversize_ = true;
      return false;
    }
    body->append(reinterpret_cast<const char*>(out.data()), produced);
    if (rc == Z_STREAM_END) {
      g.in_member = false;
      ++g.members;
      continue;
    }
    if (rc == Z_OK) continue;
    // With input and room for output, zlib makes progress or fails.
    const std::string why = g.z.msg != nullptr ? g.z.msg : "zlib error " + std::to_string(rc);
    if (g.header.done == 1) {  // the member's header was read
      undecodable_ = "invalid gzip data (" + why + ")";
    } else if (g.members > 0) {
      undecodable_ = "bytes after the last gzip member are not a gzip member";
    } else {
      undecodable_ = "the body is not in the gzip format (" + why + ")";
    }
    return false;
  }
  return true;
}

bool BodyReader::Finish() {
  if (oversize_ || !undecodable_.empty()) return false;
  if (!gzip_ || !gzip_->in_member) return true;
  undecodable_ = gzip_->header.done != 1 && gzip_->members > 0
                     ? "bytes after the last gzip member are not a gzip member"
                     : "the gzip stream ends inside a member";
  return false;
}

}  // namespace vantrel::actions::internal
