#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/wire/bytes.h"
#include "kit/wire/payloads.h"
#include "kit/wire/uuid.h"
#include "platform/file_system.h"

namespace quorvel {

// Turns the file messages of one connection into a file in the user's Downloads folder.
// Bytes go into a partial file in a private directory while they arrive; the size is
// checked against the offer, and only a complete file is moved, under a cleaned and
// free name and with the mode of the user's own files, into Downloads. One transfer at a time. Every call
// comes from one queue (the server's files queue), one at a time; replies are return values, sent to the
// phone as fileResult messages.
class FileReceiver {
public:
    // The transfer in progress. While it exists, received <= offer.size and the
    // partial file holds exactly `received` bytes.
    struct Incoming {
        FileOffer offer;
        std::filesystem::path partial;
        std::unique_ptr<FileSystem::WriteHandle> handle;
        std::int64_t received = 0;
    };

    static constexpr std::string_view cannotCreateText = "The Mac couldn't create the file.";
    static constexpr std::string_view largerText = "The file was larger than announced.";
    static constexpr std::string_view cannotWriteText = "The Mac couldn't write the file: ";
    static constexpr std::string_view interruptedText = "The transfer was interrupted.";
    static constexpr std::string_view incompleteText = "The file arrived incomplete.";
    static constexpr std::string_view cannotSaveText = "The Mac couldn't save the file: ";

    // Removes what a companion that was killed left behind (see removeLeftovers), as of
    // now.
    explicit FileReceiver(std::shared_ptr<FileSystem> fileManager);
    // Discards a transfer still in progress.
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // Starts a transfer, dropping an unfinished earlier one without a reply for it.
    std::optional<FileResult> beginTransfer(const FileOffer& offer);
    // Appends one chunk; a chunk without a transfer is dropped silently.
    std::optional<FileResult> appendChunk(ByteView bytes);
    // Ends the transfer with this id: savedName when the file now lies in Downloads.
    FileResult finishTransfer(const Uuid& id);
    // Drops the transfer in progress (the connection ended) and deletes its partial file.
    void discardTransfer();

    // Removes partial files ("quorvel-*.part" in the partial folder) and hidden staging
    // copies (".quorvel-*.part" in Downloads) last modified before `startedAt` and not
    // open in any process: leftovers of a companion that ended mid-transfer. Files of a
    // companion still receiving are left alone. Failures are ignored.
    void removeLeftovers(std::filesystem::file_time_type startedAt);

    const std::optional<Incoming>& incoming() const { return incoming_; }

    // "quorvel-<ID>.part", the partial file's name for a transfer.
    static std::string partialName(const Uuid& id);
    // The name's n-th candidate in Downloads: the name itself for n = 1, then the base,
    // a space and n, and the extension: "report 2.pdf", "notes 2". Names longer than
    // maxBytes are shortened, by whole characters of the base where it can be.
    static std::string numberedName(const std::string& name, int n, std::size_t maxBytes);

private:
    std::optional<FileResult> failure(const Uuid& id, std::string text);
    FileResult saved(const Uuid& id, const std::filesystem::path& destination);
    // The first free candidate from *n on; *n is left at the number used.
    std::filesystem::path uniqueDestination(const std::filesystem::path& downloads, const std::string& name,
                                            int& n);
    // Moves `from` to the first free candidate, retrying when a name is taken
    // meanwhile. Gives the destination, or the error.
    std::filesystem::path moveToFreeName(const std::filesystem::path& from,
                                         const std::filesystem::path& downloads, const std::string& name,
                                         std::error_code& error);

    std::shared_ptr<FileSystem> fileManager_;
    std::optional<Incoming> incoming_;
};

}  // namespace quorvel
