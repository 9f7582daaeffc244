#pragma once

// One connection of the client to a companion, with a blocking message loop for the
// command-line commands: connect (trying every address of the computer at once),
// say hello, wait for particular messages with a deadline.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/connection/quorvel_connection.h"
#include "kit/wire/input_event.h"
#include "kit/wire/payloads.h"
#include "kit/wire/quorvel_protocol.h"
#include "kit/wire/video_packet.h"

namespace quorvel {

// Why a command could not go on; what() is one line for the user.
class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection could not be set up.
class ConnectError : public ClientError {
public:
    enum class Kind {
        unreachable,   // no address answered in time
        pairingReset,  // TLS refused the secret: the companion has another one now
        refused,       // the handshake failed for another reason
    };
    ConnectError(Kind kind, const std::string& text, std::string address = {})
        : ClientError(text), kind_(kind), address_(std::move(address)) {}
    Kind kind() const { return kind_; }
    // The address that answered (pairingReset and refused); empty when none did.
    const std::string& address() const { return address_; }

private:
    Kind kind_;
    std::string address_;
};

// The connection ended while a command still needed it.
class ConnectionLost : public ClientError {
public:
    enum class Cause {
        failed,        // the network or the transport failed
        closed,        // the companion closed it and no longer answers (it stopped)
        takenOver,     // the companion closed it and still answers: another device said hello
        pairingReset,  // the companion closed it and now holds another secret
    };
    ConnectionLost(Cause cause, const std::string& text) : ClientError(text), cause_(cause) {}
    Cause cause() const { return cause_; }

private:
    Cause cause_;
};

// A deadline passed while waiting for a reply.
class ReplyTimeout : public ClientError {
public:
    using ClientError::ClientError;
};

class ClientSession {
public:
    using Clock = std::chrono::steady_clock;
    using Message = QuorvelConnection::Message;

    // Where else the computer may be, found within the time given (a browse of the
    // network); nothing when it is not found.
    using Browse = std::function<std::vector<asio::ip::tcp::endpoint>(std::chrono::milliseconds)>;
    // When no known address has answered within this (or all failed sooner), the
    // browse starts beside the attempts.
    static constexpr std::chrono::milliseconds browseAfter{1000};

    // Connects to the first of `endpoints` that completes the handshake within
    // `timeout`, all tried at once. When given, `browse` runs once on a thread of its
    // own if the known addresses do not answer, and the addresses it finds join the
    // race; everything ends within `timeout`. `computerName` goes into error texts.
    // Throws ConnectError.
    static std::unique_ptr<ClientSession> connect(const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                                  ByteView secret, std::chrono::milliseconds timeout,
                                                  const std::string& computerName, const Browse& browse = {});

    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    const std::string& computerName() const { return computerName_; }
    const asio::ip::tcp::endpoint& endpoint() const { return connection_->endpoint(); }
    std::string address() const { return connection_->peerAddress(); }

    // Video and audio messages are dropped on arrival unless kept (the viewer, the
    // recorder and the screenshot keep them), so nothing piles up meanwhile.
    void keepMedia(bool keep);

    void send(MessageKind kind, Data data = {}) { connection_->send(kind, std::move(data)); }
    template <class T>
    void sendJson(MessageKind kind, const T& value) {
        connection_->sendJson(kind, value);
    }
    int queuedSends() const { return connection_->queuedSends(); }

    // The next message within `timeout`; nothing when the deadline passes first.
    // Throws ConnectionLost once the connection has ended. The companion says nothing
    // before it closes a phone's connection, so after hello a close is explained by
    // asking it once more: a fresh handshake that says no hello (which leaves the
    // companion's phone alone). It still answers with our secret: another device
    // took over; it refuses the secret: pairing was reset; no answer: it stopped.
    std::optional<Message> next(std::chrono::milliseconds timeout);
    std::optional<Message> nextUntil(Clock::time_point deadline);

    // Waits for a message of `kind`; other messages go to `other` (if given) or are
    // dropped. Throws ReplyTimeout saying `what` did not come, or ConnectionLost.
    Message waitFor(MessageKind kind, std::chrono::milliseconds timeout, const std::string& what,
                    const std::function<void(const Message&)>& other = {});

    // The next video packet that reads, before `deadline`: other messages go to
    // `other` (if given), packets that do not read are skipped. Nothing when the
    // deadline passes first; throws ConnectionLost. Keep media first (keepMedia).
    std::optional<VideoPacket> nextVideoPacket(Clock::time_point deadline,
                                               const std::function<void(const Message&)>& other = {});

    // Says hello with `deviceName` and waits for the companion's macStatus. From then
    // on this session is the companion's phone, until a newer hello replaces it.
    MacStatus hello(const std::string& deviceName, std::chrono::milliseconds timeout);

    // Sends one input event. A text longer than the companion keeps waiting
    // (InputEvents::Text::maxPendingBytes) goes in pieces, each sent once the text
    // before it was typed.
    void sendInput(const InputEvent& event);

    // Returns once the companion has acted on everything sent so far: it answers a
    // clipboard request only after the input received before it was performed (text
    // typed), and after the messages before it. Waits `timeout`, plus the time the
    // companion may take to type the text sent since the last barrier.
    void barrier(std::chrono::milliseconds timeout);

    // How long the companion may take to type `text` (UTF-8): a character of its
    // keyboard layout takes well under a millisecond, but one the layout lacks may wait
    // for a spare key to bind it to (on X11 about 50 ms each, when many distinct ones
    // come together). Characters beyond ASCII count as ones the layout may lack.
    static std::chrono::milliseconds typingAllowance(std::string_view text);

    // Ends the connection.
    void close();

    // How long the check after a close waits for the companion to answer: long
    // enough for one retry of a refused connection.
    static constexpr std::chrono::milliseconds closeCheckTimeout{1500};

private:
    struct Mailbox;
    ClientSession(std::shared_ptr<QuorvelConnection> connection, std::shared_ptr<Mailbox> mailbox,
                  std::shared_ptr<TransportParameters> parameters, std::string computerName);

    // Why the connection ended, as the exception nextUntil throws. Called without the
    // mailbox's lock; the first answer is kept.
    ConnectionLost lost(const std::optional<std::string>& reason);

    std::shared_ptr<QuorvelConnection> connection_;
    std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<TransportParameters> parameters_;
    std::string computerName_;
    // Text sent since the last barrier: its UTF-8 bytes, and the time it may take.
    std::size_t unconfirmedTextBytes_ = 0;
    std::chrono::milliseconds unconfirmedTyping_{0};
    bool greeted_ = false;
    std::optional<ConnectionLost> lost_;
};

// The name this computer says hello with: its host name.
std::string localDeviceName();

}  // namespace quorvel
