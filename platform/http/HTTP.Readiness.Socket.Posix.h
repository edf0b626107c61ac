// A connection's socket on Linux: reads that track readiness.
//
// Asio's reactor registers a socket with epoll once, edge-triggered, and
// tries each read at once before it waits for an edge. It stops trying only
// after a read it marks exhausted, and Boost 1.81 marks one so only at end
// of stream. So after every answer the read for the next request makes a
// recv that finds nothing, a second system call per keep-alive request. The
// read here is the same operation on the same reactor, except that a read
// that returned less than its buffer marks the socket drained as well: the
// next read then waits for the edge that new bytes raise, and its recv is
// the only one of the request. A read that filled its buffer leaves the
// socket marked ready, and the next read tries at once.
//
// Reads take one buffer and end by cancel() or close(), as the connection
// uses them; per-operation cancellation is not offered. Everything else is
// the socket's own. AsyncReceive runs another receive the same way (the TLS
// stream's, which decrypts what it reads): one that says itself whether it
// left the socket drained.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include "platform/http/HTTP.Connection.h"

// A receive as the reactor runs it: called with the error and the byte
// count to fill, it returns not_done when nothing is there yet (the reactor
// waits for the next edge), done_and_exhausted when nothing is left to read
// until then, else done. It runs under the reactor's lock of the socket, on
// any thread that runs the socket's io_context.
using THTTPReadinessStatus = boost::asio::detail::reactor_op::status;

// recv into one buffer.
struct THTTPSocketReceive {
  boost::asio::detail::socket_type Socket;
  boost::asio::mutable_buffer Buffer;

  THTTPReadinessStatus operator()(boost::system::error_code& aError, std::size_t& aBytes) const {
    if (!boost::asio::detail::socket_ops::non_blocking_recv1(Socket, Buffer.data(), Buffer.size(), 0, true, aError,
                                                             aBytes)) {
      return boost::asio::detail::reactor_op::not_done;
    }
    // Less than asked for (an end of stream or an error included): nothing
    // is left to read until the next edge.
    return aBytes < Buffer.size() ? boost::asio::detail::reactor_op::done_and_exhausted
                                  : boost::asio::detail::reactor_op::done;
  }
};

// Asio's handler memory macro names the handler type "Handler".
template <class Handler, class TIoExecutor, class TReceive>
class THTTPReadinessReceive : public boost::asio::detail::reactor_op {
 public:
  using THandler = Handler;
  BOOST_ASIO_DEFINE_HANDLER_PTR(THTTPReadinessReceive);

  THTTPReadinessReceive(const TReceive& aReceive, THandler& aHandler, const TIoExecutor& aIoExecutor)
      : reactor_op(boost::system::error_code(), &THTTPReadinessReceive::Perform, &THTTPReadinessReceive::Complete),
        FReceive(aReceive),
        FHandler(std::move(aHandler)),
        FWork(FHandler, aIoExecutor) {}

 private:
  static status Perform(reactor_op* aBase) {
    auto* self = static_cast<THTTPReadinessReceive*>(aBase);
    return self->FReceive(self->ec_, self->bytes_transferred_);
  }

  static void Complete(void* aOwner, boost::asio::detail::operation* aBase, const boost::system::error_code&,
                       std::size_t) {
    namespace detail = boost::asio::detail;
    auto* self = static_cast<THTTPReadinessReceive*>(aBase);
    ptr memory = {std::addressof(self->FHandler), self, self};
    detail::handler_work<THandler, TIoExecutor> work(std::move(self->FWork));
    // The handler moves out before the operation's memory goes back, since
    // the handler may own that memory.
    detail::binder2<THandler, boost::system::error_code, std::size_t> handler(self->FHandler, self->ec_,
                                                                              self->bytes_transferred_);
    memory.h = std::addressof(handler.handler_);
    memory.reset();
    // No owner: the reactor is being destroyed, and the handler with it.
    if (aOwner) {
      detail::fenced_block fence(detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

  TReceive FReceive;
  THandler FHandler;
  boost::asio::detail::handler_work<THandler, TIoExecutor> FWork;
};

class THTTPReadinessSocket : public THTTPSocket {
 public:
  explicit THTTPReadinessSocket(THTTPSocket&& aSocket) : THTTPSocket(std::move(aSocket)) {}

  template <class THandler>
  void async_read_some(const boost::asio::mutable_buffer& aBuffer, THandler&& aHandler) {
    AsyncReceive(THTTPSocketReceive{native_handle(), aBuffer}, aBuffer.size() == 0, std::forward<THandler>(aHandler));
  }

  // Runs aReceive when the socket has bytes, at once when it may have (see
  // above); aNothing: there is nothing to read into, and the read completes
  // at once, as Asio's own.
  template <class TReceive, class THandler>
  void AsyncReceive(const TReceive& aReceive, bool aNothing, THandler&& aHandler) {
    namespace detail = boost::asio::detail;
    using TOperation = THTTPReadinessReceive<std::decay_t<THandler>, executor_type, TReceive>;
    std::decay_t<THandler> handler(std::forward<THandler>(aHandler));
    auto& socket = impl_.get_implementation();
    typename TOperation::ptr memory = {std::addressof(handler), TOperation::ptr::allocate(handler), nullptr};
    memory.p = new (memory.v) TOperation(aReceive, handler, impl_.get_executor());
    auto& reactor = boost::asio::use_service<detail::reactor>(get_executor().get_inner_executor().context());
    // The socket is non-blocking from its accept on.
    if (aNothing || !(socket.state_ & detail::socket_ops::non_blocking)) {
      if (!aNothing) memory.p->ec_ = boost::asio::error::operation_not_supported;
      reactor.post_immediate_completion(memory.p, false);
    } else {
      reactor.start_op(detail::reactor::read_op, socket.socket_, socket.reactor_data_, memory.p, false, true);
    }
    memory.v = memory.p = nullptr;
  }
};
