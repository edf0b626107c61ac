// The request parser: Beast's HTTP/1 parser writing straight into the web
// request layer's TWebRequest, with no intermediate message. A body of
// declared length is read straight into the request's Body (BodyRoom), the
// buffer the method layer parses; what came with the header, and a chunked
// body, are copied there from the connection's buffer. The body grows as its
// bytes arrive, never by what the header declares, so a client cannot make
// the server hold more than about twice what it has sent.
// Trailer fields of a chunked body are checked but not kept, so a trailer
// can never pose as a header. A chunk-size line with its extensions, and the
// trailer section as a whole, have limits of their own (the body limit counts
// chunk data only); the connection checks the line still arriving, the
// parser each line once Beast has found its end.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "contracts/Web.Contract.h"
#include "platform/http/HTTP.Request.Framing.h"

class THTTPRequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // aChunkLineLimit: bytes of one chunk-size line with its extensions and
  // CRLF; aTrailerLimit: bytes of the trailer fields together.
  THTTPRequestParser(std::size_t aChunkLineLimit, std::size_t aTrailerLimit)
      : FChunkLineLimit(aChunkLineLimit), FTrailerLimit(aTrailerLimit) {}

  // Where the bytes of the next put start, for the length of a chunk line
  // that begins there.
  void BeginPut(const void* aData) { FLineStart = static_cast<const char*>(aData); }
  // Why the parser failed with bad_chunk, when a limit of the chunked
  // framing was passed; the fault is taken once.
  std::optional<THTTPRequestFault> TakeFault() { return std::exchange(FFault, std::nullopt); }

  // Where the next bytes of a body of declared length go, read straight from
  // the stream: room at the end of Body, which CommitBody then takes where it
  // lies. Empty unless the header is parsed and such a body has more to come.
  // The room grows the body by as much again as has arrived (BodyStep at
  // least), never past the declared length; until the body is whole, Body
  // holds the room after its bytes.
  boost::asio::mutable_buffer BodyRoom();
  // The first aBytes of BodyRoom() hold the body's next bytes.
  void CommitBody(std::size_t aBytes);

  TWebRequest& GetRequest() { return FRequest; }
  const TWebRequest& GetRequest() const { return FRequest; }
  // Whether the request line is parsed: Beast parses it, with the fields,
  // once the whole header has arrived.
  bool HasRequestLine() const { return FHasRequestLine; }
  // 10 or 11, once the request line is parsed.
  unsigned GetVersion() const { return FVersion; }
  bool IsHeadRequest() const { return FHead; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb aMethod, string_view aMethodText, string_view aTarget, int aVersion,
                       error_code& aError) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field aField, string_view aName, string_view aValue, error_code& aError) override;
  void on_header_impl(error_code&) override {}
  // Nothing is reserved for the declared length.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view aBody, error_code& aError) override;
  void on_chunk_header_impl(std::uint64_t aSize, string_view aExtensions, error_code& aError) override;
  std::size_t on_chunk_body_impl(std::uint64_t aRemain, string_view aBody, error_code& aError) override;
  void on_finish_impl(error_code&) override {}

  void Refuse(THTTPRequestFault aFault, error_code& aError);
  void KeepBody(string_view aBytes);

  // The least room BodyRoom makes: a few reads of a large body.
  static constexpr std::size_t BodyStep = 64 * 1024;

  const std::size_t FChunkLineLimit;
  const std::size_t FTrailerLimit;
  // The first byte of the chunk line being parsed: where the put began, or
  // where the chunk data before it ended.
  const char* FLineStart = nullptr;
  std::size_t FTrailerBytes = 0;
  std::optional<THTTPRequestFault> FFault;
  TWebRequest FRequest;
  std::size_t FBodyLength = 0;  // bytes of the body that have arrived; Body's room follows them
  unsigned FVersion = 11;
  bool FHasRequestLine = false;
  bool FHead = false;
};
