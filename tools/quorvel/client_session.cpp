/*
 * Runs one conversation with a companion for a blocking caller. connect races one connection per
 * address, and each posts its events under its index into a shared Mailbox; the first Ready wins,
 * the others are cancelled, and the winner becomes the ClientSession. From then on nextUntil takes
 * messages off that same mailbox, and waitFor, nextVideoPacket, hello and barrier are built on it.
 * The mailbox's mutex guards what the connections' queues and the caller share. A close is
 * explained through askAgain only after hello, and sendInput uses barrier to pace long text.
 */
#include "tools/quorvel/client_session.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <future>
#include <sstream>

namespace quorvel {

// Events of every connection attempt; once one attempt has won, only its events count.
// Filled on the connections' queues, drained by the command's thread.
struct ClientSession::Mailbox {
    struct Tagged {
        std::size_t attempt;
        QuorvelConnection::Event event;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Tagged> events;
    // Empty while the race is on; connect sets it once, to the index of the attempt that became
    // Ready.
    std::optional<std::size_t> winner;
    bool keepMedia = false;
    // A flag apart from closedReason, because a connection can also close without giving a reason.
    bool closed = false;
    std::optional<std::string> closedReason;

    void push(std::size_t attempt, QuorvelConnection::Event event) {
        std::lock_guard lock(mutex);
        // A cancelled attempt may still report events, such as its own close; without this check
        // that would look like the end of the winning connection.
        if (winner && *winner != attempt) return;
        if (winner) {
            if (const auto* m = std::get_if<QuorvelConnection::Message>(&event)) {
                // The filter acts on arrival and only once there is a winner, so a change of
                // keepMedia affects later messages and not those already queued.
                if (!keepMedia && (m->kind == rawValue(MessageKind::videoFrame) ||
                                   m->kind == rawValue(MessageKind::audioPacket)))
                    return;
            }
        }
        events.push_back({attempt, std::move(event)});
        changed.notify_all();
    }
};

namespace {

// Whole seconds are written without a fraction: 2000 ms gives "2 s", 1500 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds d) {
    std::ostringstream out;
    const double s = double(d.count()) / 1000.0;
    if (std::fmod(s, 1.0) == 0)
        out << std::int64_t(s);
    else
        out << s;
    return out.str() + " s";
}

// The brackets keep the port's colon apart from the colons inside an IPv6 address.
std::string addressText(const asio::ip::tcp::endpoint& e) {
    const auto a = e.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

// How long the barrier between two pieces of a long text waits, besides the typing.
constexpr std::chrono::milliseconds pieceTimeout{10'000};

// The length of the first piece of `text` of at most `most` bytes (the whole text when
// it fits): it ends on a character boundary and never between a CR and its LF, which
// together are one line break.
std::size_t pieceLength(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text.size();
    // text[end] is the first byte left out, and it exists because the text is longer than `most`.
    // While it is a continuation byte (10xxxxxx) the cut moves back. With `most` 5, "abcdé" has 6
    // bytes and text[5] is the second byte of "é", so the piece is "abcd", 4 bytes.
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end > 0 && text[end - 1] == '\r' && text[end] == '\n') --end;
    // Falls back to a hard cut when no boundary was found, for instance in a run of continuation
    // bytes. A piece of length 0 would make sendInput loop forever.
    return end > 0 ? end : most;
}

// A TLS alert or a record that does not decrypt: the peer holds another secret.
bool looksLikeWrongKey(const std::string& reason) {
    // A case-sensitive search for parts of words: "decryption failed" matches through "decrypt",
    // "connection refused" matches nothing.
    for (const char* word : {"alert", "bad record mac", "decrypt", "psk"}) {
        if (reason.find(word) != std::string::npos) return true;
    }
    return false;
}

enum class Answer { accepted, wrongKey, none };

// Whether the companion at `endpoint` completes a handshake with `parameters` within
// `timeout`. The connection says nothing and is cancelled at once. A refused
// connection is tried again (a companion that resets its pairing listens anew a
// moment after it closed the phone's connection), so no answer takes the whole time.
Answer askAgain(const asio::ip::tcp::endpoint& endpoint, std::shared_ptr<TransportParameters> parameters,
                std::chrono::milliseconds timeout) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Answer> answer;
    };
    // Shared with the handler, which may still be called after the wait has timed out; a local
    // Outcome could be gone by then.
    auto outcome = std::make_shared<Outcome>();
    auto connection = QuorvelConnection::connect(endpoint, std::move(parameters));
    connection->start([outcome](QuorvelConnection::Event event) {
        std::optional<Answer> answer;
        if (std::holds_alternative<QuorvelConnection::Ready>(event)) {
            answer = Answer::accepted;
        } else if (const auto* c = std::get_if<QuorvelConnection::Closed>(&event)) {
            answer = c->reason && looksLikeWrongKey(*c->reason) ? Answer::wrongKey : Answer::none;
        }
        // Other events, such as Waiting between two tries, decide nothing, so the wait goes on.
        if (!answer) return;
        std::lock_guard lock(outcome->mutex);
        // The first answer stands: a Closed that follows Ready must not turn accepted into none.
        if (!outcome->answer) outcome->answer = answer;
        outcome->changed.notify_all();
    });
    Answer answer = Answer::none;
    {
        std::unique_lock lock(outcome->mutex);
        // The predicate is tested before sleeping, so an answer that came before this line is not
        // missed. When the time runs out the answer stays none.
        if (outcome->changed.wait_for(lock, timeout, [&] { return outcome->answer.has_value(); }))
            answer = *outcome->answer;
    }
    connection->cancel();
    connection->queue().sync([] {});
    return answer;
}

}  // namespace

std::string localDeviceName() {
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name ends
    // in a zero byte even if it was cut off.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "quorvel";
    return name;
}

// Only the mailbox has a lock. greeted_, lost_ and the counts of unconfirmed text have none, so
// one thread at a time may use the session.
ClientSession::ClientSession(std::shared_ptr<QuorvelConnection> connection, std::shared_ptr<Mailbox> mailbox,
                             std::shared_ptr<TransportParameters> parameters, std::string computerName)
    : connection_(std::move(connection)),
      mailbox_(std::move(mailbox)),
      parameters_(std::move(parameters)),
      computerName_(std::move(computerName)) {}

ClientSession::~ClientSession() {
    close();
}

std::unique_ptr<ClientSession> ClientSession::connect(const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                                      ByteView secret, std::chrono::milliseconds timeout,
                                                      const std::string& computerName, const Browse& browse) {
    if (endpoints.empty() && !browse)
        throw ConnectError(ConnectError::Kind::unreachable,
                           "no address is known for " + computerName + "; use --to HOST[:PORT]");
    // Each handler holds its own reference, so an event of a cancelled attempt still has a place
    // to go after connect has returned or thrown.
    auto mailbox = std::make_shared<Mailbox>();
    // One object serves all attempts and is then kept by the session, where askAgain needs it to
    // try the same secret again.
    auto parameters = TransportParameters::quorvel(secret);
    std::vector<asio::ip::tcp::endpoint> tried;
    std::vector<std::shared_ptr<QuorvelConnection>> attempts;
    std::vector<std::optional<std::string>> lastWaiting;
    std::vector<std::optional<std::string>> closedReason;
    std::vector<bool> closed;
    std::size_t closedCount = 0;
    // Only this thread grows `attempts`; the handlers touch the mailbox alone. Called
    // without the mailbox's lock.
    const auto attempt = [&](const asio::ip::tcp::endpoint& endpoint) {
        // An address found by the browse that was already tried is skipped, so it gets no second
        // connection.
        if (std::find(tried.begin(), tried.end(), endpoint) != tried.end()) return;
        // The index ties together `tried`, `attempts`, `lastWaiting`, `closedReason`, `closed` and
        // the tag on each event, so the vectors must grow in step.
        const std::size_t i = attempts.size();
        tried.push_back(endpoint);
        lastWaiting.emplace_back();
        closedReason.emplace_back();
        closed.push_back(false);
        auto c = QuorvelConnection::connect(endpoint, parameters);
        attempts.push_back(c);
        c->start([mailbox, i](QuorvelConnection::Event event) { mailbox->push(i, std::move(event)); });
    };
    const auto cancelAll = [&](std::optional<std::size_t> except) {
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (except && *except == i) continue;
            attempts[i]->cancel();
        }
    };

    const auto began = Clock::now();
    const auto deadline = began + timeout;
    for (const auto& endpoint : endpoints) attempt(endpoint);
    // The browse runs on a thread of its own and ends within the time left, so
    // waiting for it on the way out keeps to the deadline.
    std::future<std::vector<asio::ip::tcp::endpoint>> browsing;
    // Without a browse function this starts out true, and the browse branch is never entered.
    bool browsed = !browse;
    // Held through the loop except while waiting, and while starting or cancelling connections.
    // Events pushed since the first attempt began are already queued and are read before the first
    // wait.
    std::unique_lock lock(mailbox->mutex);
    while (true) {
        while (!mailbox->events.empty()) {
            auto tagged = std::move(mailbox->events.front());
            mailbox->events.pop_front();
            const std::size_t i = tagged.attempt;
            // Counts a close once per attempt, so closedCount can be compared with
            // attempts.size().
            if (closed[i]) continue;
            if (std::holds_alternative<QuorvelConnection::Ready>(tagged.event)) {
                // Set before the lock is released, so push drops whatever the other attempts
                // report from here on.
                mailbox->winner = i;
                // Messages of the winner that came after Ready stay queued.
                std::erase_if(mailbox->events, [i](const Mailbox::Tagged& t) { return t.attempt != i; });
                lock.unlock();
                cancelAll(i);
                return std::unique_ptr<ClientSession>(
                    new ClientSession(attempts[i], mailbox, parameters, computerName));
            }
            if (const auto* w = std::get_if<QuorvelConnection::Waiting>(&tagged.event)) {
                lastWaiting[i] = w->text;
            } else if (const auto* c = std::get_if<QuorvelConnection::Closed>(&tagged.event)) {
                closed[i] = true;
                closedReason[i] =
                    c->reason ? c->reason : std::optional<std::string>("the connection was closed");
                ++closedCount;
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (!browsed) {
            // A companion that answered and refused the handshake is no reason to look
            // elsewhere; one that does not answer at its known addresses may have moved.
            const bool allWaiting = std::all_of(lastWaiting.begin(), lastWaiting.end(),
                                                [](const auto& w) { return w.has_value(); });
            // With no known address all_of is true for the empty list, so the browse starts at
            // once. Otherwise it starts when every attempt has reported Waiting, or after 1000 ms.
            // With a timeout of 5000 ms and no sign of life, the browse is given about 4000 ms.
            if (closedCount == 0 && (allWaiting || now >= began + browseAfter)) {
                browsed = true;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                browsing = std::async(std::launch::async, browse, left);
            }
        }
        if (browsing.valid() && browsing.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            // get() also makes the future invalid, which is how the check below learns that no
            // browse is running any more.
            const auto found = browsing.get();
            // attempt must run without the lock, because the handlers it installs take the same
            // mutex in push.
            lock.unlock();
            for (const auto& endpoint : found) attempt(endpoint);
            lock.lock();
            continue;
        }
        // Gives up before the deadline once nothing is left to wait for. That includes a browse
        // that found nothing when no address was known: 0 closed of 0 attempts, with the browse
        // over.
        if (closedCount == attempts.size() && !browsing.valid() && (browsed || closedCount > 0)) break;
        auto wakeAt = deadline;
        if (!browsed) wakeAt = std::min(wakeAt, began + browseAfter);
        // The end of the browse does not signal `changed`, so its future is polled every 20 ms
        // while it runs.
        if (browsing.valid()) wakeAt = std::min(wakeAt, now + std::chrono::milliseconds(20));
        mailbox->changed.wait_until(lock, wakeAt);
    }
    lock.unlock();
    cancelAll(std::nullopt);
    for (auto& c : attempts) c->queue().sync([] {});

    // Every attempt that reached the companion failed its handshake, or the time ran out.
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (closed[i] && closedReason[i] && looksLikeWrongKey(*closedReason[i]))
            // What answered may not be that computer at all (another companion at its
            // old address): name the address, not the computer.
            throw ConnectError(ConnectError::Kind::pairingReset,
                               "the companion at " + addressText(endpoints[i]) +
                                   " does not hold the secret paired as " + computerName +
                                   " (its pairing was reset, or it is another computer); pair again",
                               addressText(endpoints[i]));
    }
    // Reached only when no close looked like a wrong key. An attempt that closed without ever
    // having waited counts as refused; one that reported Waiting first is left to the unreachable
    // text below, which quotes the last reason it gave.
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (closed[i] && !lastWaiting[i]) {
            throw ConnectError(ConnectError::Kind::refused,
                               "the connection to " + computerName + " at " + addressText(tried[i]) +
                                   " failed: " + closedReason[i].value_or("closed"),
                               addressText(tried[i]));
        }
    }
    if (tried.empty())
        throw ConnectError(ConnectError::Kind::unreachable, "no address is known for " + computerName +
                                                                " and the network does not list it; use --to "
                                                                "HOST[:PORT]");
    std::string names;
    for (std::size_t i = 0; i < tried.size(); ++i) {
        if (!names.empty()) names += ", ";
        names += addressText(tried[i]);
        if (lastWaiting[i]) names += " (" + *lastWaiting[i] + ")";
    }
    throw ConnectError(ConnectError::Kind::unreachable, computerName + " is not reachable: tried " + names +
                                                            " for " + seconds(timeout) +
                                                            "; is the companion running?");
}

void ClientSession::keepMedia(bool keep) {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->keepMedia = keep;
}

std::optional<ClientSession::Message> ClientSession::next(std::chrono::milliseconds timeout) {
    return nextUntil(Clock::now() + timeout);
}

// Queued events are read before the clock is looked at, so a message that is already there is
// returned even when `deadline` has passed. Messages queued ahead of a close are handed out before
// the exception. `closed` stays set, so later calls throw again.
std::optional<ClientSession::Message> ClientSession::nextUntil(Clock::time_point deadline) {
    std::unique_lock lock(mailbox_->mutex);
    while (true) {
        while (!mailbox_->events.empty()) {
            auto tagged = std::move(mailbox_->events.front());
            mailbox_->events.pop_front();
            if (auto* m = std::get_if<QuorvelConnection::Message>(&tagged.event)) return std::move(*m);
            if (auto* c = std::get_if<QuorvelConnection::Closed>(&tagged.event)) {
                mailbox_->closed = true;
                mailbox_->closedReason = c->reason;
            }
        }
        if (mailbox_->closed) {
            const auto reason = mailbox_->closedReason;
            // lost may spend up to closeCheckTimeout on a new handshake, and holding the lock that
            // long would block the connection's queue in push. That check comes on top of the
            // caller's deadline.
            lock.unlock();
            throw lost(reason);
        }
        // A message can arrive just as the wait times out; the loop then goes round once more
        // instead of returning nothing.
        if (mailbox_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            mailbox_->events.empty())
            return std::nullopt;
    }
}

ConnectionLost ClientSession::lost(const std::optional<std::string>& reason) {
    // Later calls get the first explanation again, without a second handshake that might by then
    // come out differently.
    if (lost_) return *lost_;
    using Cause = ConnectionLost::Cause;
    // A reason means the transport failed, so asking the companion is pointless. Before hello this
    // session was not yet the companion's phone, so nobody can have taken over from it. Only a
    // close without a reason after hello is worth the check.
    if (reason) {
        lost_.emplace(Cause::failed, "the connection to " + computerName_ + " was lost: " + *reason);
    } else if (!greeted_) {
        lost_.emplace(Cause::closed, computerName_ + " closed the connection");
    } else {
        switch (askAgain(endpoint(), parameters_, closeCheckTimeout)) {
            case Answer::accepted:
                lost_.emplace(Cause::takenOver, "another device took over the connection");
                break;
            case Answer::wrongKey:
                lost_.emplace(Cause::pairingReset, "pairing was reset on " + computerName_ + "; pair again");
                break;
            case Answer::none:
                lost_.emplace(Cause::closed, computerName_ + " closed the connection");
                break;
        }
    }
    return *lost_;
}

ClientSession::Message ClientSession::waitFor(MessageKind kind, std::chrono::milliseconds timeout,
                                              const std::string& what,
                                              const std::function<void(const Message&)>& other) {
    // One deadline covers the whole wait: unrelated messages do not extend it, and the time spent
    // in `other` counts against it.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        auto m = nextUntil(deadline);
        if (!m) throw ReplyTimeout(computerName_ + " sent no " + what + " within " + seconds(timeout));
        if (m->kind == rawValue(kind)) return std::move(*m);
        if (other) other(*m);
    }
}

std::optional<VideoPacket> ClientSession::nextVideoPacket(Clock::time_point deadline,
                                                          const std::function<void(const Message&)>& other) {
    while (true) {
        auto m = nextUntil(deadline);
        if (!m) return std::nullopt;
        // `other` is called on the caller's thread with the mailbox unlocked, so it may use the
        // session itself.
        if (m->kind != rawValue(MessageKind::videoFrame)) {
            if (other) other(*m);
            continue;
        }
        try {
            return VideoPacket::decode(m->data);
        } catch (const std::exception&) {
            // A packet that does not read is dropped; the decoder asks for a keyframe.
        }
    }
}

MacStatus ClientSession::hello(const std::string& deviceName, std::chrono::milliseconds timeout) {
    sendJson(MessageKind::hello, Hello{QuorvelProtocol::version, deviceName});
    // Set before the reply is awaited, so a close that comes instead of the status is already
    // looked into by lost.
    greeted_ = true;
    const auto m = waitFor(MessageKind::macStatus, timeout, "status after hello");
    try {
        return WireCodec::decode<MacStatus>(m.data);
    } catch (const CodecError& e) {
        // Turned into a ClientError, so the caller gets one line that names the computer.
        throw ClientError(computerName_ + " sent a status that does not read: " + e.what());
    }
}

void ClientSession::sendInput(const InputEvent& event) {
    const auto* text = std::get_if<InputEvents::Text>(&event);
    if (!text) {
        sendJson(MessageKind::input, event);
        return;
    }
    constexpr std::size_t most = InputEvents::Text::maxPendingBytes;
    std::string_view rest = text->text;
    // A do loop, so that an empty text is still sent as one event.
    do {
        const std::string_view piece = rest.substr(0, pieceLength(rest, most));
        rest.remove_prefix(piece.size());
        // The count carries over between calls, so many short texts are paced like one long one.
        // With a limit of L bytes, a text of 2.5 L in plain ASCII goes as L, barrier, L, barrier,
        // 0.5 L.
        if (unconfirmedTextBytes_ + piece.size() > most) barrier(pieceTimeout);
        sendJson(MessageKind::input, InputEvent{InputEvents::Text{std::string(piece)}});
        unconfirmedTextBytes_ += piece.size();
        unconfirmedTyping_ += typingAllowance(piece);
    } while (!rest.empty());
}

// Counts characters, not bytes: 1 ms for an ASCII one, 60 ms for any other, whose continuation
// bytes add nothing. "abé" gives 2 + 60 = 62 ms.
std::chrono::milliseconds ClientSession::typingAllowance(std::string_view text) {
    std::int64_t ascii = 0, other = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            ++ascii;
        else if ((byte & 0xC0) != 0x80)  // the first byte of a longer character
            ++other;
    }
    return std::chrono::milliseconds(ascii + 60 * other);
}

void ClientSession::barrier(std::chrono::milliseconds timeout) {
    // A hundred "é" sent before add 6000 ms, so a `timeout` of 10 s becomes 16 s.
    const std::chrono::milliseconds allowed = timeout + unconfirmedTyping_;
    send(MessageKind::requestClipboard);
    // No handler is passed, so other messages that come before the reply are dropped, kept media
    // included.
    waitFor(MessageKind::clipboard, allowed, "confirmation");
    // Cleared only after the reply. When waitFor throws, the counts stay, and the next barrier
    // still allows time for that text.
    unconfirmedTextBytes_ = 0;
    unconfirmedTyping_ = std::chrono::milliseconds(0);
}

// connection_ is kept, so endpoint() still works afterwards. The destructor goes through the same
// steps again after an explicit close.
void ClientSession::close() {
    if (!connection_) return;
    connection_->cancel();
    connection_->queue().sync([] {});
}

}  // namespace quorvel
