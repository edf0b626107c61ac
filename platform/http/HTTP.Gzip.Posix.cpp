#include "platform/http/HTTP.Gzip.h"

#include <climits>
#include <memory>

#include <zlib.h>

const bool GzipAvailable = true;

namespace {

// Level 1 codes JSON at about 3 us per KiB to a fifth or sixth of its size;
// level 6, zlib's default, takes three times as long for a seventh.
constexpr int kLevel = 1;
// 15 window bits, plus 16 for the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

struct TDeflateEnd {
  void operator()(z_stream* aStream) const {
    deflateEnd(aStream);
    delete aStream;
  }
};
using TDeflateState = std::unique_ptr<z_stream, TDeflateEnd>;

// A fresh state costs a 256 KiB allocation and its page faults, several
// times the coding of a small answer; a reset state costs a memset.
z_stream* ThreadDeflateState() {
  thread_local TDeflateState state = [] {
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), kLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      return TDeflateState();
    }
    return TDeflateState(stream.release());
  }();
  if (state && deflateReset(state.get()) != Z_OK) {
    return nullptr;
  }
  return state.get();
}

}  // namespace

bool GzipInto(std::string_view aSource, std::string& aTarget) {
  z_stream* stream = ThreadDeflateState();
  // An answer is far below 4 GiB, which zlib counts in one go.
  if (stream == nullptr || aSource.empty() || aSource.size() > UINT_MAX) {
    return false;
  }
  // The coded form must be smaller, so room for the source's size less one
  // byte is enough; a deflate that runs out of it gives up.
  aTarget.resize(aSource.size() - 1);
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aSource.data()));
  stream->avail_in = static_cast<uInt>(aSource.size());
  stream->next_out = reinterpret_cast<Bytef*>(aTarget.data());
  stream->avail_out = static_cast<uInt>(aTarget.size());
  if (deflate(stream, Z_FINISH) != Z_STREAM_END) {
    return false;
  }
  // Queued, the body holds what it takes, not the source's size.
  aTarget.resize(stream->total_out);
  aTarget.shrink_to_fit();
  return true;
}
