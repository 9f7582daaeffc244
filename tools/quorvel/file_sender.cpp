/*
 * Streams one file at a time over an open session and turns the outcome into a FileSendResult.
 * send announces the file under a fresh id, then alternates between feeding chunks and polling for
 * messages, because the companion may reject the transfer before the last byte. After fileEnd it
 * keeps polling until the matching result arrives, the connection ends or the timeout passes.
 * Polling takes messages off the session, and those that are not this file's result are dropped.
 */
#include "tools/quorvel/file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kit/wire/file_transfer.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps elapsed times right when the system time is changed.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives the result only if it carries this transfer's id, so a late answer about an earlier file
// cannot end the current one. A message that does not decode counts as no result.
std::optional<FileResult> resultFor(const ClientSession::Message& m, const Uuid& id) {
    if (m.kind != rawValue(MessageKind::fileResult)) return std::nullopt;
    try {
        auto r = WireCodec::decode<FileResult>(m.data);
        if (r.id == id) return r;
    } catch (const CodecError&) {
    }
    return std::nullopt;
}

}  // namespace

FileSender::FileSender(ClientSession& session, Progress progress, std::function<bool()> interrupted)
    : session_(session), progress_(std::move(progress)), interrupted_(std::move(interrupted)) {}

FileSendResult FileSender::send(const std::string& path) {
    FileSendResult result;
    result.path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = std::string("cannot open: ") + std::strerror(errno);
        return result;
    }
    struct stat info {};
    // The check is made on the open descriptor, so it concerns the same file that is read below,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.error = "not a regular file";
        return result;
    }
    // The size is fixed here and announced in the offer; bytes appended to the file later are not
    // sent.
    result.size = std::uint64_t(info.st_size);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const Uuid id = Uuid::random();
    const auto start = Clock::now();
    session_.sendJson(MessageKind::fileStart, FileOffer{id, std::filesystem::path(path).filename().string(),
                                                        std::int64_t(result.size)});

    // Handles what arrived meanwhile; true when the transfer is over (an early
    // failing result from the companion, or the end of the connection).
    const auto poll = [&](std::chrono::milliseconds wait) {
        try {
            // Only the first next may wait; the wait then drops to zero, so whatever else has
            // arrived is drained without delay.
            while (auto m = session_.next(wait)) {
                if (auto r = resultFor(*m, id)) {
                    result.savedName = r->savedName;
                    // A result without a saved name is a failure, with a stock text if the
                    // companion gave none. A saved name clears the error again, since ok() looks
                    // only at that name.
                    result.error = r->error ? r->error : std::optional<std::string>("failed");
                    if (result.savedName) result.error.reset();
                    return true;
                }
                wait = std::chrono::milliseconds(0);
            }
        } catch (const ConnectionLost& e) {
            result.error = e.what();
            result.connectionLost = true;
            return true;
        }
        return false;
    };

    bool over = false;
    while (!over && result.bytes < result.size) {
        while (!over && session_.queuedSends() >= maxQueuedChunks) over = poll(std::chrono::milliseconds(2));
        if (over) break;
        // This poll does not wait. It notices an early result even when the queue never fills and
        // the loop above never runs.
        over = poll(std::chrono::milliseconds(0));
        if (over) break;
        if (interrupted_ && interrupted_()) {
            result.error = "interrupted";
            ::close(fd);
            // The companion drops the transfer when the next one starts or the phone leaves.
            return result;
        }
        // The last chunk is whatever remains: with 256 KiB chunks, a 600 KiB file goes out as 256,
        // 256 and 88 KiB.
        const std::uint64_t want =
            std::min<std::uint64_t>(std::uint64_t(FileTransfer::chunkSize), result.size - result.bytes);
        Data chunk(want);
        std::size_t have = 0;
        // read may return less than asked, so the chunk is filled before it is sent.
        while (have < want) {
            const ssize_t n = ::read(fd, chunk.data() + have, want - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += std::size_t(n);
        }
        if (have < want) {
            ::close(fd);
            result.error = "the file got shorter while it was sent";
            return result;
        }
        session_.send(MessageKind::fileChunk, std::move(chunk));
        // Counts bytes handed to the session, which may still be queued there.
        result.bytes += want;
        if (progress_) progress_(result.bytes, result.size, since(start));
    }
    ::close(fd);
    if (!over) {
        session_.sendJson(MessageKind::fileEnd, FileEnd{id});
        // An empty file never enters the chunk loop, so its one progress call is made here.
        if (progress_ && result.size == 0) progress_(0, 0, since(start));
        const auto deadline = Clock::now() + resultTimeout;
        while (!over) {
            // The deadline is tested between polls of up to 200 ms, so the timeout can run over by
            // about that much.
            if (Clock::now() >= deadline) {
                result.error = "the companion did not confirm the file";
                break;
            }
            over = poll(std::chrono::milliseconds(200));
        }
    }
    // Includes the wait for the companion's confirmation, not just the sending.
    result.seconds = since(start);
    return result;
}

}  // namespace quorvel
