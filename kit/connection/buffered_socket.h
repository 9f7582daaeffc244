#pragma once

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstring>
#include <system_error>
#include <utility>

#include "kit/wire/bytes.h"

namespace quorvel {

// The layer under QuorvelConnection's asio::ssl::stream once the handshake is done.
//
// Asynchronous reads and writes (the handshake's) go straight to the socket.
// Synchronous writes collect in `outgoing()` and go to the (non-blocking) socket in
// pieces of 64 KiB and at the end of each message, as far as it takes them; nothing
// goes while `holding` is set (a flush of earlier bytes is under way), so bytes
// never overtake each other and a write never blocks or fails half-way. The connection flushes `outgoing()`
// with one asynchronous write. Synchronous reads take up to 256 KiB from the non-blocking socket at once and
// serve the engine's record-sized requests from there, so the connection drains everything that has arrived
// without a round trip through the executor for every TLS record, and waits for readability only when none is
// left.
class BufferedSocket {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

    explicit BufferedSocket(const executor_type& executor) : socket_(executor) {}

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    asio::ip::tcp::socket& socket() { return socket_; }

    // Encrypted bytes written and not yet flushed.
    Data& outgoing() { return outgoing_; }

    void setHolding(bool holding) { holding_ = holding; }

    // Engine output is gathered and handed to the socket in pieces of at least this
    // size (and at the end of every message), not one TLS record per call.
    static constexpr std::size_t coalesceBytes = 128 * 1024;

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, std::error_code& error) {
        error = {};
        std::size_t total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer buffer(*it);
            const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
            outgoing_.insert(outgoing_.end(), bytes, bytes + buffer.size());
            total += buffer.size();
        }
        if (outgoing_.size() >= coalesceBytes) sendSome();
        return total;
    }

    // Hands as much of the gathered output to the (non-blocking) socket as it takes,
    // unless a flush is under way. A hard error shows again on the flush of what is
    // left; a full socket just means the rest waits.
    void sendSome() {
        if (holding_ || outgoing_.empty() || !socket_.non_blocking()) return;
        std::error_code error;
        const std::size_t sent = socket_.write_some(asio::buffer(outgoing_), error);
        if (error || sent == 0) return;
        if (sent == outgoing_.size())
            outgoing_.clear();
        else
            outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(sent));
    }

    // Bytes taken from the socket per read call; the engine asks for at most one
    // TLS record at a time and is served from them.
    static constexpr std::size_t readChunkBytes = 256 * 1024;

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, std::error_code& error) {
        error = {};
        if (incomingOffset_ == incomingSize_) {
            if (incoming_.empty()) incoming_.resize(readChunkBytes);
            incomingOffset_ = 0;
            incomingSize_ = socket_.read_some(asio::buffer(incoming_), error);
            if (error) return 0;
        }
        const std::size_t copied = asio::buffer_copy(
            buffers, asio::buffer(incoming_.data() + incomingOffset_, incomingSize_ - incomingOffset_));
        incomingOffset_ += copied;
        return copied;
    }

    template <class MutableBufferSequence, class Handler>
    auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBufferSequence, class Handler>
    auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
        return socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    asio::ip::tcp::socket socket_;
    Data outgoing_;
    bool holding_ = false;
    Data incoming_;  // bytes [offset, size) were read and not yet taken by the engine
    std::size_t incomingOffset_ = 0;
    std::size_t incomingSize_ = 0;
};

}  // namespace quorvel
