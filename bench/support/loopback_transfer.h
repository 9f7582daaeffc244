#pragma once

// The reference transfer the benchmarks measure against: a QuorvelConnection client on
// loopback sending to a QuorvelListener whose accepted connection counts the bytes it
// receives. Construction returns once the client's handshake is done; send() returns
// once `totalBytes` arrived; destruction closes both ends and drains their queues.
// Header only: a folder of headers under bench/ builds no program of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"

namespace quorvel::bench {

class LoopbackTransfer {
public:
    LoopbackTransfer(const Data& secret, std::size_t totalBytes)
        : totalBytes_(totalBytes),
          listener_(QuorvelListener::make(TransportParameters::quorvel(secret), 0, serverQueue_,
                                          asio::ip::make_address("127.0.0.1"))) {
        listener_->start([](QuorvelListener::State) {},
                         [this](std::shared_ptr<MessageChannel> channel) {
                             auto connection = std::static_pointer_cast<QuorvelConnection>(channel);
                             connection->start([this](QuorvelConnection::Event event) {
                                 if (auto* message = std::get_if<QuorvelConnection::Message>(&event)) {
                                     received_ += message->data.size();
                                     if (received_ >= totalBytes_) {
                                         std::lock_guard lock(mutex_);
                                         allReceived_ = true;
                                         changed_.notify_all();
                                     }
                                 }
                             });
                             accepted_ = connection;
                         });
        client_ =
            QuorvelConnection::connect({asio::ip::make_address("127.0.0.1"), listener_->port()}, secret);
        client_->start([this](QuorvelConnection::Event event) {
            if (std::holds_alternative<QuorvelConnection::Ready>(event)) {
                std::lock_guard lock(mutex_);
                clientReady_ = true;
                changed_.notify_all();
            }
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return clientReady_; });
    }

    ~LoopbackTransfer() {
        client_->cancel();
        client_->queue().sync([] {});
        serverQueue_.sync([] {});
        if (accepted_) {
            accepted_->cancel();
            accepted_->queue().sync([] {});
        }
        listener_->cancel();
        serverQueue_.sync([] {});
    }
    LoopbackTransfer(const LoopbackTransfer&) = delete;
    LoopbackTransfer& operator=(const LoopbackTransfer&) = delete;

    // Sends `count` messages of `kind`, `messageSize` bytes each, as a producer that
    // respects back-pressure (as the video path does), and waits until all arrived.
    void send(MessageKind kind, std::size_t messageSize, std::size_t count) {
        const Data source(messageSize, 0x5A);
        for (std::size_t i = 0; i < count; ++i) {
            while (client_->queuedSends() >= 8) std::this_thread::sleep_for(std::chrono::microseconds(50));
            client_->send(kind, Data(source.begin(), source.end()));
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return allReceived_; });
    }

private:
    const std::size_t totalBytes_;
    SerialQueue serverQueue_{"quorvel.server"};
    std::shared_ptr<QuorvelListener> listener_;
    std::shared_ptr<QuorvelConnection> client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool clientReady_ = false;
    bool allReceived_ = false;
    std::size_t received_ = 0;  // on the accepted connection's queue only
    std::shared_ptr<QuorvelConnection> accepted_;
};

}  // namespace quorvel::bench
