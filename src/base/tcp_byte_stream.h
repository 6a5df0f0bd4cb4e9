// A plain or TLS stream over Beast's tcp_stream, behind one type. Beast's HTTP and WebSocket
// operations are templates over the stream and the completion handler: written against this
// type they are compiled once instead of once per kind of stream, and the stream's own reads and
// writes, the largest of them, once per kind of stream instead of once per handler. On a router
// with a few MiB of flash that is most of the program; the price is one small allocation per
// read or write. Completions run on the stream's executor: a handler bound to another executor
// would not be run on it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace velorand {

// The first buffers of a sequence, empty ones left out. A read or write may move fewer bytes
// than it was given, so what does not fit is simply left to the caller's next call.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMax = 16;
  BufferList() = default;
  template <class Sequence>
  explicit BufferList(const Sequence& seq) {
    auto end = boost::asio::buffer_sequence_end(seq);
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != end && count_ < kMax; ++it) {
      Buffer b(*it);
      if (b.size() != 0) items_[count_++] = b;
    }
  }
  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMax> items_{};
  std::size_t count_ = 0;
};

class TCPByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using TransferHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(error_code)>;

  // Constructs the stream S (beast::tcp_stream or an SSL stream over one) from args.
  template <class S, class... Args>
  explicit TCPByteStream(std::in_place_type_t<S>, Args&&... args)
      : layer_(std::make_unique<LayerOf<S>>(std::forward<Args>(args)...)) {}

  // The stream as constructed, or null when it is of another type.
  template <class S>
  S* get() {
    auto* l = dynamic_cast<LayerOf<S>*>(layer_.get());
    return l ? &l->stream : nullptr;
  }
  boost::beast::tcp_stream& tcp() { return layer_->tcp(); }
  executor_type get_executor() { return layer_->tcp().get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Layer* l, const BufferList<boost::asio::mutable_buffer>& b) {
          l->readSome(b, TransferHandler(std::move(handler)));
        },
        token, layer_.get(), BufferList<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Layer* l, const BufferList<boost::asio::const_buffer>& b) {
          l->writeSome(b, TransferHandler(std::move(handler)));
        },
        token, layer_.get(), BufferList<boost::asio::const_buffer>(buffers));
  }

  // What a WebSocket stream uses to end the connection under it.
  friend void teardown(boost::beast::role_type role, TCPByteStream& s, error_code& ec) { s.layer_->teardownSync(role, ec); }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TCPByteStream& s, Handler&& handler) {
    s.layer_->teardownAsync(role, TeardownHandler(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(TCPByteStream& s) {
    error_code ignored;
    s.layer_->tcp().socket().close(ignored);
  }

 private:
  struct Layer {
    virtual ~Layer() = default;
    virtual boost::beast::tcp_stream& tcp() = 0;
    virtual void readSome(const BufferList<boost::asio::mutable_buffer>& b, TransferHandler h) = 0;
    virtual void writeSome(const BufferList<boost::asio::const_buffer>& b, TransferHandler h) = 0;
    virtual void teardownSync(boost::beast::role_type role, error_code& ec) = 0;
    virtual void teardownAsync(boost::beast::role_type role, TeardownHandler h) = 0;
  };

  template <class S>
  struct LayerOf final : Layer {
    template <class... Args>
    explicit LayerOf(Args&&... args) : stream(std::forward<Args>(args)...) {}
    boost::beast::tcp_stream& tcp() override { return boost::beast::get_lowest_layer(stream); }
    // Beast posts completions through the handler's executor, asking it not to block, which the
    // type-erased handler's own executor cannot be asked. Every handler here would run on the
    // stream's executor anyway (none binds another), so that is the one bound.
    void readSome(const BufferList<boost::asio::mutable_buffer>& b, TransferHandler h) override {
      stream.async_read_some(b, boost::asio::bind_executor(tcp().get_executor(), std::move(h)));
    }
    void writeSome(const BufferList<boost::asio::const_buffer>& b, TransferHandler h) override {
      stream.async_write_some(b, boost::asio::bind_executor(tcp().get_executor(), std::move(h)));
    }
    void teardownSync(boost::beast::role_type role, error_code& ec) override {
      using boost::beast::websocket::teardown;
      teardown(role, stream, ec);
    }
    void teardownAsync(boost::beast::role_type role, TeardownHandler h) override {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream, boost::asio::bind_executor(tcp().get_executor(), std::move(h)));
    }
    S stream;
  };

  std::unique_ptr<Layer> layer_;
};

}  // namespace velorand
