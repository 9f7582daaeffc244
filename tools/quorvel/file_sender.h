#pragma once

// Sends files to the companion's Downloads folder: fileStart, the file's bytes in
// 256 KiB chunks, fileEnd, then the companion's fileResult. At most two chunks
// wait unsent at any time (the connection's queuedSends), so memory stays flat
// whatever the file's size.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/quorvel/client_session.h"

namespace quorvel {

struct FileSendResult {
    std::string path;
    std::optional<std::string> savedName;  // on success
    std::optional<std::string> error;      // otherwise: the companion's text, or ours
    std::uint64_t bytes = 0;               // bytes handed to the connection
    std::uint64_t size = 0;
    double seconds = 0;
    bool connectionLost = false;  // nothing more can be sent on this session
    bool ok() const { return savedName.has_value(); }
};

class FileSender {
public:
    // Chunks handed to the connection and not yet taken by the socket, at most. Input
    // and keyframe requests sent meanwhile queue behind them on the one connection:
    // two keep them within a few milliseconds (bench/README.md) and the socket busy.
    static constexpr int maxQueuedChunks = 2;
    static constexpr std::chrono::seconds resultTimeout{120};

    // (bytes sent, total bytes, seconds since the file started)
    using Progress = std::function<void(std::uint64_t, std::uint64_t, double)>;

    FileSender(ClientSession& session, Progress progress = {}, std::function<bool()> interrupted = {});

    // Never throws for a file problem or a lost connection: it says so in the result.
    FileSendResult send(const std::string& path);

private:
    ClientSession& session_;
    Progress progress_;
    std::function<bool()> interrupted_;
};

}  // namespace quorvel
