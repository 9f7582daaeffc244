// server_bench: what the server adds to the road of a video frame, and how its quality
// control behaves on a slow link.
//
// 1. Latency. 60 fps, 1080p-sized delta frames (24 KiB) from a streamer go through the
//    server (hop to its queue, the quality decision, encoding, send) to a kit client on
//    loopback; the reference in the same run hands the same packets straight to
//    QuorvelConnection::send from the producing thread. Both are timed from the
//    hand-over to the client's receipt, so the difference of the two is the server's
//    share: p50 and p99 of each and of the difference.
// 2. Congestion. The same stream through a relay that passes the server's bytes to the
//    client at 2 Mbit/s. Prints the bit-rate scale sequence with the time of each step,
//    the time to the first step down, and the largest number of messages waiting in the
//    connection after a video frame was handled.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "Quorvel_Companion/server/companion_server.h"
#include "bench/support/statistics.h"
#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"
#include "kit/log/log.h"
#include "platform/fake/fake_file_system.h"
#include "platform/fake/recording_event_services.h"
#include "platform/fake/recording_service_advertiser.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
// At 60 fps this offers 24,576 * 8 * 60 = 11.8 Mbit/s, nearly six times what the slow relay lets
// through, so the second measurement must run into congestion.
constexpr std::size_t frameBytes = 24 * 1024;
constexpr int frames = 600;  // 10 s at 60 fps
constexpr auto framePeriod = std::chrono::microseconds(16'667);
const Data secret(16, 0x42);

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// A streamer whose frames the bench pushes; a keyframe request makes the next one a
// keyframe, and the frame size follows the bit-rate scale.
class BenchStreamer final : public ServerStreamer {
public:
    explicit BenchStreamer(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
    // Starts no thread and captures nothing: frames come from push() alone, so the bench decides
    // when a frame exists.
    DisplayInfo start(std::optional<std::uint32_t>) override {
        started_ = true;
        return {"Bench", 1920, 1080};
    }
    void setAudio(bool) override {}
    void setBitrateScale(double scale) override {
        // The scale is set from the server's side while push() reads it on the bench's thread,
        // hence the lock. A call that repeats the current value is recorded as a step too.
        std::lock_guard lock(mutex_);
        scale_ = scale;
        steps_.push_back({Clock::now(), scale});
    }
    // Several requests before the next push() collapse into one keyframe, since the flag holds no
    // count.
    void requestKeyframe() override { forceKeyframe_ = true; }
    void stop() override {}
    std::optional<DisplayInfo> display() const override {
        return started_ ? std::optional<DisplayInfo>(DisplayInfo{"Bench", 1920, 1080}) : std::nullopt;
    }
    bool isRunning() const override { return started_; }
    DisplayRect displayBounds() const override { return {0, 0, 1920, 1080}; }

    // Runs the packet callback on the calling thread. The timestamp field carries the frame's
    // sequence number rather than a time; Receiver uses it as the key to match arrivals with
    // hand-overs.
    void push(std::uint64_t sequence) {
        VideoPacket packet;
        // Reads and clears the flag in one step, so a request that comes in at the same moment is
        // either served by this frame or kept for the next.
        packet.isKeyframe = forceKeyframe_.exchange(false);
        packet.timestampMicros = sequence;
        double scale;
        {
            std::lock_guard lock(mutex_);
            scale = scale_;
        }
        // Truncated to whole bytes before tripling: at scale 0.5 a delta frame has 12,288 bytes
        // and a keyframe 36,864.
        const std::size_t size = std::size_t(double(frameBytes) * scale) * (packet.isKeyframe ? 3 : 1);
        if (packet.isKeyframe) packet.parameterSets = {Data(20, 0x67), Data(4, 0x68)};
        packet.payload = Data(size, 0x41);
        // The lock was released above, so a handler that calls setBitrateScale from within this
        // callback does not deadlock on mutex_.
        callbacks_.onPacket(std::move(packet));
    }
    std::vector<std::pair<Clock::time_point, double>> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    Callbacks callbacks_;
    std::atomic<bool> started_{false};
    std::atomic<bool> forceKeyframe_{true};
    std::mutex mutex_;
    double scale_ = 1.0;
    std::vector<std::pair<Clock::time_point, double>> steps_;
};

// Records when each video frame (by its timestamp field) reaches the client.
struct Receiver {
    // Guards the members below; the handler takes it for every event, and wait() tests its
    // condition under it.
    std::mutex mutex;
    std::condition_variable changed;
    // Keyed by sequence number, so a second frame with the same number replaces the first one's
    // time.
    std::map<std::uint64_t, Clock::time_point> arrived;
    bool ready = false;
    int other = 0;

    QuorvelConnection::EventHandler handler() {
        // The handler keeps a plain pointer to this Receiver, which therefore has to outlive the
        // connection's events.
        return [this](QuorvelConnection::Event event) {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<QuorvelConnection::Ready>(event)) ready = true;
            if (auto* m = std::get_if<QuorvelConnection::Message>(&event)) {
                if (m->kind == rawValue(MessageKind::videoFrame)) {
                    // The right side of an assignment is evaluated first since C++17, so the clock
                    // is read before the packet is decoded and decoding stays out of the latency.
                    // Waiting for the lock is counted.
                    arrived[VideoPacket::decode(m->data).timestampMicros] = Clock::now();
                } else {
                    ++other;
                }
            }
            changed.notify_all();
        };
    }
    // Calls `done` with the mutex held, so it may read the members but must not lock the mutex
    // again. Returns false when the time runs out with the condition still unmet.
    template <class P>
    bool wait(P done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done(); });
    }
};

struct Percentiles {
    double p50 = 0, p99 = 0;
};
Percentiles percentiles(const std::vector<double>& v) {
    // No samples give zeros; the received counts printed beside the percentiles tell that case
    // from a real zero.
    if (v.empty()) return {};
    return {bench::percentile(v, 0.5), bench::percentile(v, 0.99)};
}

// A server on loopback with fake platform services around it. The streamer factory captures
// `this`, so a Bench must stay where it was built.
struct Bench {
    std::shared_ptr<RecordingServiceAdvertiser> advertiser = std::make_shared<RecordingServiceAdvertiser>();
    std::shared_ptr<BenchStreamer> streamer;
    std::shared_ptr<CompanionServer> server;
    std::uint16_t port = 0;

    Bench() {
        ServerEnvironment env;
        env.listeners = QuorvelListener::factory(asio::ip::make_address("127.0.0.1"));
        // Port 0 lets the system pick a free one; the number in use is read back from the
        // advertiser below.
        env.port = 0;
        env.advertiser = advertiser;
        env.events = std::make_shared<RecordingEventServices>();
        env.injector = InputInjector::create(env.events);
        env.files = std::make_shared<FileReceiver>(std::make_shared<FakeFileSystem>());
        // Keeps a second reference to the streamer so the bench can push frames into it. The
        // pointer is null until the server calls this factory, which is why both measurements wait
        // for the answers to hello before they push.
        env.streamers = [this](ServerStreamer::Callbacks callbacks) -> std::shared_ptr<ServerStreamer> {
            streamer = std::make_shared<BenchStreamer>(std::move(callbacks));
            return streamer;
        };
        server = CompanionServer::create(env, {});
        server->start(secret, "Bench");
        while (!advertiser->current()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        port = advertiser->current()->port;
    }
    int queuedSends() {
        // Asks on the server's own queue instead of reading its connection from the bench's
        // thread. The -1 for no active connection never raises the maximum in congestion(), which
        // starts at 0.
        return server->queue().sync([&] { return server->active() ? server->active()->queuedSends() : -1; });
    }
};

// The hand-over times of a paced stream of `frames` frames.
std::vector<Clock::time_point> paced(const std::function<void(std::uint64_t)>& hand) {
    std::vector<Clock::time_point> sent(frames);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(next);
        // Taken before the hand-over, so the time spent inside `hand` belongs to the frame's
        // latency.
        sent[i] = Clock::now();
        hand(std::uint64_t(i));
        // Counts from the previous deadline, not from now, so delays do not add up: frame 3 is due
        // 50.001 ms after the start however long the earlier ones took. After a stall the late
        // frames follow without sleeping until the schedule is met again.
        next += framePeriod;
    }
    return sent;
}

// Waits for the whole stream or the timeout, then skips the frames that did not arrive. The result
// can thus be shorter than `sent` and its indexes need not be frame numbers, so the paired figures
// are computed from the maps instead.
std::vector<double> latencies(Receiver& receiver, const std::vector<Clock::time_point>& sent) {
    receiver.wait([&] { return receiver.arrived.size() >= std::size_t(frames); });
    std::lock_guard lock(receiver.mutex);
    std::vector<double> out;
    for (int i = 0; i < frames; ++i) {
        if (auto it = receiver.arrived.find(std::uint64_t(i)); it != receiver.arrived.end()) {
            out.push_back(micros(it->second - sent[i]));
        }
    }
    return out;
}

void latency() {
    // Through the server.
    Bench bench;
    Receiver viaServer;
    auto client = QuorvelConnection::connect({asio::ip::make_address("127.0.0.1"), bench.port}, secret);
    client->start(viaServer.handler());
    viaServer.wait([&] { return viaServer.ready; });
    client->sendJson(MessageKind::hello, Hello{1, "Bench"});
    viaServer.wait([&] { return viaServer.other >= 2; });  // macStatus, displayInfo
    // The number lies outside 0 to 599, so this frame cannot be taken for a measured one. Sending
    // it ahead also uses up the initial keyframe, three times the size of a delta frame.
    bench.streamer->push(1'000'000);                       // the first keyframe
    viaServer.wait([&] { return viaServer.arrived.size() == 1; });
    // latencies() waits for a count of entries; one left over here would end that wait a frame
    // early.
    viaServer.arrived.clear();

    // Straight to a connection of the same kind.
    SerialQueue queue("quorvel.server");
    std::shared_ptr<MessageChannel> accepted;
    std::mutex mutex;
    std::condition_variable changed;
    auto listener = QuorvelListener::make(TransportParameters::quorvel(secret), 0, queue,
                                          asio::ip::make_address("127.0.0.1"));
    listener->start([](MessageListener::State) {},
                    [&](std::shared_ptr<MessageChannel> c) {
                        // Started before it is published in `accepted`, so the bench's thread
                        // never gets hold of a channel that has not been started.
                        c->start([](MessageChannel::Event) {});
                        std::lock_guard lock(mutex);
                        accepted = c;
                        changed.notify_all();
                    });
    Receiver direct;
    auto client2 =
        QuorvelConnection::connect({asio::ip::make_address("127.0.0.1"), listener->port()}, secret);
    client2->start(direct.handler());
    direct.wait([&] { return direct.ready; });
    {
        // The client being ready does not prove that the accept handler has run, and the loop
        // below sends through `accepted`.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return accepted != nullptr; });
    }

    // Both at once, in turns, so the load of the machine falls on both alike.
    std::vector<Clock::time_point> serverSent(frames), directSent(frames);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(next);
        auto viaTheServer = [&] {
            serverSent[i] = Clock::now();
            bench.streamer->push(std::uint64_t(i));
        };
        auto straight = [&] {
            directSent[i] = Clock::now();
            VideoPacket packet;
            packet.timestampMicros = std::uint64_t(i);
            // Full size on every tick, while the server's frame follows the bit-rate scale: the
            // two paths carry equal frames as long as the scale is 1 and no keyframe is requested.
            packet.payload = Data(frameBytes, 0x41);
            accepted->send(MessageKind::videoFrame, packet.encodedHeader(), std::move(packet.payload));
        };
        // Even ticks go through the server first, odd ones straight first, so neither path has the
        // cost of going second every time.
        if (i % 2 == 0) {
            viaTheServer();
            straight();
        } else {
            straight();
            viaTheServer();
        }
        next += framePeriod;
    }
    // Both waits come before the cancels below, so the connections stay up while frames may still
    // be on their way.
    const auto serverLatency = latencies(viaServer, serverSent);
    const auto directLatency = latencies(direct, directSent);
    client->cancel();
    client2->cancel();
    listener->cancel();

    // The same tick's two frames, paired: what the server path took more.
    std::vector<double> paired;
    {
        // Takes both locks together without a risk of deadlock from their order.
        std::scoped_lock lock(viaServer.mutex, direct.mutex);
        for (int i = 0; i < frames; ++i) {
            auto a = viaServer.arrived.find(std::uint64_t(i));
            auto b = direct.arrived.find(std::uint64_t(i));
            if (a != viaServer.arrived.end() && b != direct.arrived.end()) {
                // With 350 us through the server and 210 us straight, the tick yields 140 us. It
                // can be negative, and a tick missing on either path is left out.
                paired.push_back(micros(a->second - serverSent[i]) - micros(b->second - directSent[i]));
            }
        }
    }
    const Percentiles s = percentiles(serverLatency), d = percentiles(directLatency), p = percentiles(paired);
    std::printf("latency, hand-over to receipt, %d frames of %zu bytes at 60 fps on each path:\n", frames,
                frameBytes);
    std::printf("  through the server    p50 %8.1f us  p99 %8.1f us  (%zu received)\n", s.p50, s.p99,
                serverLatency.size());
    std::printf("  straight to send()    p50 %8.1f us  p99 %8.1f us  (%zu received)\n", d.p50, d.p99,
                directLatency.size());
    // The two p99 values may come from different ticks, so their difference is not the p99 of the
    // added time; the paired line below gives that.
    std::printf("  the server adds       p50 %8.1f us  p99 %8.1f us  (difference of the percentiles)\n",
                s.p50 - d.p50, s.p99 - d.p99);
    std::printf("  per frame, paired     p50 %8.1f us  p99 %8.1f us  (goal: p99 under 200 us)\n", p.p50,
                p.p99);
}

// Relays client <-> server, passing the server's bytes on at `bytesPerSecond`.
class SlowRelay {
public:
    SlowRelay(std::uint16_t serverPort, double bytesPerSecond)
        : serverPort_(serverPort), rate_(bytesPerSecond) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // Started last, once the acceptor listens, so port() is valid as soon as the constructor
        // returns and an early client waits in the backlog.
        thread_ = std::thread([this] { run(); });
    }
    ~SlowRelay() {
        stop_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        // run() uses the members, so the thread has to end before they are destroyed.
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Serves a single client, with one thread for each direction; this one carries the throttled
    // side.
    void run() {
        std::error_code error;
        asio::ip::tcp::socket client(io_);
        acceptor_.accept(client, error);
        if (error) return;
        asio::ip::tcp::socket upstream(io_);
        upstream.open(asio::ip::tcp::v4());
        // Set between open and connect because TCP settles its window scaling in the handshake. A
        // small buffer makes the slow reading felt at the server soon, instead of letting the
        // kernel here soak up the backlog.
        upstream.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
        upstream.connect({asio::ip::make_address("127.0.0.1"), serverPort_}, error);
        if (error) return;
        std::thread up([&] {  // client to server, unthrottled
            std::array<std::uint8_t, 16384> buffer;
            std::error_code e;
            while (!stop_) {
                const std::size_t n = client.read_some(asio::buffer(buffer), e);
                if (e) break;
                asio::write(upstream, asio::buffer(buffer.data(), n), e);
                if (e) break;
            }
        });
        // Small reads keep the flow even: 4,096 bytes last about 16 ms at 250,000 bytes per
        // second.
        std::array<std::uint8_t, 4096> buffer;
        const auto start = Clock::now();
        double passed = 0;
        while (!stop_) {
            const std::size_t n = upstream.read_some(asio::buffer(buffer), error);
            if (error) break;
            asio::write(client, asio::buffer(buffer.data(), n), error);
            if (error) break;
            passed += double(n);
            // Holds the average since `start`: after 500,000 bytes at 250,000 per second the next
            // read waits for the 2 s mark. Following a quiet spell, bytes pass without a pause
            // until the average is reached again.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(passed / rate_)));
        }
        client.close(error);
        upstream.close(error);
        // The thread uses this function's sockets by reference, and destroying a std::thread that
        // is still joinable would terminate the program.
        up.join();
    }

    // Declared before acceptor_, which is built on it and has to be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t serverPort_;
    double rate_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void congestion() {
    Bench bench;
    // 2 Mbit/s is 250,000 bytes per second, against 1,474,560 offered at scale 1.
    SlowRelay relay(bench.port, 2e6 / 8);
    Receiver receiver;
    auto client = QuorvelConnection::connect({asio::ip::make_address("127.0.0.1"), relay.port()}, secret);
    client->start(receiver.handler());
    receiver.wait([&] { return receiver.ready; });
    client->sendJson(MessageKind::hello, Hello{1, "Bench"});
    receiver.wait([&] { return receiver.other >= 2; });

    int maxQueued = 0;
    const auto begin = Clock::now();
    paced([&](std::uint64_t i) {
        bench.streamer->push(i);
        // Sampled after each push on the same thread, so the maximum covers every frame of the
        // stream.
        maxQueued = std::max(maxQueued, bench.queuedSends());
    });
    const auto steps = bench.streamer->steps();
    std::printf(
        "congestion, server -> client at 2 Mbit/s, %d frames offered at 60 fps (%.1f Mbit/s at scale 1):\n",
        frames, double(frameBytes) * 8 * 60 / 1e6);
    std::printf("  scale steps:");
    for (const auto& [when, scale] : steps) std::printf(" %.4g@%.2fs", scale, micros(when - begin) / 1e6);
    // A time of -1.00 means the scale was never set.
    std::printf(
        "\n  first step down after %.2f s; most messages waiting after a frame: %d; frames received: %zu\n",
        steps.empty() ? -1.0 : micros(steps.front().first - begin) / 1e6, maxQueued, receiver.arrived.size());
    client->cancel();
}

}  // namespace
}  // namespace quorvel

int main() {
    quorvel::setLogSink(nullptr);
    // Each measurement builds its own Bench, so scale steps and keyframe requests do not carry
    // over.
    quorvel::latency();
    quorvel::congestion();
    return 0;
}
