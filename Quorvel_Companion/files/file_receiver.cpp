#include "Quorvel_Companion/files/file_receiver.h"

#include <cerrno>
#include <utility>

#include "Quorvel_Companion/files/saved_name.h"
#include "kit/log/log.h"
#include "kit/wire/file_transfer.h"

namespace quorvel {
namespace {

// How many numbered names are tried before giving up on a crowded Downloads folder.
constexpr int maxCandidates = 10'000;

constexpr std::string_view suffix = ".part";

// Splits "archive.tar.gz" into "archive.tar" and "gz". A name whose only dot is its first
// or last character has no extension.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

FileReceiver::FileReceiver(std::shared_ptr<FileSystem> fileManager) : fileManager_(std::move(fileManager)) {
    removeLeftovers(std::filesystem::file_time_type::clock::now());
}

void FileReceiver::removeLeftovers(std::filesystem::file_time_type startedAt) {
    const auto sweep = [&](const std::filesystem::path& directory, std::string_view prefix) {
        for (const std::string& name : fileManager_->list(directory)) {
            const bool ours = name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
                              name.ends_with(suffix);
            if (ours) (void)fileManager_->removeStale(directory / name, startedAt);
        }
    };
    std::error_code error;
    const std::filesystem::path partials = fileManager_->partialDirectory(error);
    if (!error) sweep(partials, "quorvel-");
    const std::filesystem::path downloads = fileManager_->downloadsDirectory(error);
    if (!error) sweep(downloads, ".quorvel-");
}

FileReceiver::~FileReceiver() {
    discardTransfer();
}

std::string FileReceiver::partialName(const Uuid& id) {
    return "quorvel-" + id.string() + ".part";
}

std::string FileReceiver::numberedName(const std::string& name, int n, std::size_t maxBytes) {
    const std::string suffix = n <= 1 ? std::string() : " " + std::to_string(n);
    const auto [base, extension] = splitExtension(name);
    const std::string tail = suffix + (extension.empty() ? std::string() : "." + extension);
    if (base.size() + tail.size() <= maxBytes) return base + tail;
    // Too long for the file system: shorten the base and keep the extension, or, when
    // the extension alone is too long, shorten the whole name.
    if (tail.size() < maxBytes) {
        const std::string shortBase = FileTransfer::prefixWithinBytes(base, maxBytes - tail.size());
        if (!shortBase.empty()) return shortBase + tail;
    }
    if (suffix.size() < maxBytes) {
        const std::string shortName = FileTransfer::prefixWithinBytes(name, maxBytes - suffix.size());
        if (!shortName.empty()) return shortName + suffix;
    }
    return "File" + suffix;
}

std::optional<FileResult> FileReceiver::failure(const Uuid& id, std::string text) {
    return FileResult{id, std::nullopt, std::move(text)};
}

FileResult FileReceiver::saved(const Uuid& id, const std::filesystem::path& destination) {
    return FileResult{id, destination.filename().string(), std::nullopt};
}

void FileReceiver::discardTransfer() {
    if (!incoming_) return;
    Incoming dropped = std::move(*incoming_);
    incoming_.reset();
    if (dropped.handle) (void)dropped.handle->close();
    (void)fileManager_->remove(dropped.partial);
}

std::optional<FileResult> FileReceiver::beginTransfer(const FileOffer& offer) {
    discardTransfer();
    const auto cannotCreate = [&] { return failure(offer.id, std::string(cannotCreateText)); };
    if (offer.size < 0) return cannotCreate();
    std::error_code error;
    const std::filesystem::path directory = fileManager_->partialDirectory(error);
    if (error) return cannotCreate();
    // A file larger than the disk can take now (or than any file there can be) would
    // only fail later, after filling the disk: it is refused up front, as the phone
    // hears of a file that cannot be created.
    if (std::uint64_t(offer.size) > fileManager_->roomForNewFile(directory)) return cannotCreate();
    const std::filesystem::path partial = directory / partialName(offer.id);
    // Replace whatever lies under this name (a leftover, or a planted link: removing a
    // link never touches its target), then create the file anew, exclusively.
    (void)fileManager_->remove(partial);
    auto handle = fileManager_->createFile(partial, error);
    if (error || !handle) return cannotCreate();
    incoming_ = Incoming{offer, partial, std::move(handle), 0};
    return std::nullopt;
}

std::optional<FileResult> FileReceiver::appendChunk(ByteView bytes) {
    if (!incoming_) return std::nullopt;
    const Uuid id = incoming_->offer.id;
    // offer.size - received never overflows: 0 <= received <= offer.size.
    if (bytes.size() > std::uint64_t(incoming_->offer.size - incoming_->received)) {
        discardTransfer();
        return failure(id, std::string(largerText));
    }
    if (bytes.empty()) return std::nullopt;
    if (const std::error_code error = incoming_->handle->write(bytes)) {
        discardTransfer();
        return failure(id, std::string(cannotWriteText) + error.message());
    }
    incoming_->received += std::int64_t(bytes.size());
    return std::nullopt;
}

std::filesystem::path FileReceiver::uniqueDestination(const std::filesystem::path& downloads,
                                                      const std::string& name, int& n) {
    const std::size_t maxBytes = fileManager_->maxNameLength(downloads);
    for (;; ++n) {
        std::filesystem::path candidate = downloads / numberedName(name, n, maxBytes);
        if (n >= maxCandidates || !fileManager_->exists(candidate)) return candidate;
    }
}

std::filesystem::path FileReceiver::moveToFreeName(const std::filesystem::path& from,
                                                   const std::filesystem::path& downloads,
                                                   const std::string& name, std::error_code& error) {
    for (int n = 1; n <= maxCandidates; ++n) {
        std::filesystem::path destination = uniqueDestination(downloads, name, n);
        error = fileManager_->moveNoReplace(from, destination);
        // A file that appeared under the free name since the check is never replaced:
        // try the next number.
        if (error != std::errc::file_exists) return destination;
    }
    return {};
}

FileResult FileReceiver::finishTransfer(const Uuid& id) {
    if (!incoming_ || incoming_->offer.id != id) return *failure(id, std::string(interruptedText));
    if (incoming_->received != incoming_->offer.size) {
        discardTransfer();
        return *failure(id, std::string(incompleteText));
    }
    Incoming done = std::move(*incoming_);
    incoming_.reset();
    const auto cannotSave = [&](const std::error_code& error) {
        return *failure(id, std::string(cannotSaveText) + error.message());
    };

    // The data reaches the disk before the file is reported saved.
    const std::error_code synced = done.handle->sync();
    // Readable as the user's other downloads are, before it gets a name anyone sees. A
    // file that keeps its owner-only mode is still the user's file: no reason to fail.
    if (!synced) (void)done.handle->applyUserFileMode();
    (void)done.handle->close();
    done.handle.reset();
    if (synced) {
        (void)fileManager_->remove(done.partial);
        return cannotSave(synced);
    }

    std::error_code error;
    const std::filesystem::path downloads = fileManager_->downloadsDirectory(error);
    if (error) {
        (void)fileManager_->remove(done.partial);
        return cannotSave(error);
    }
    const std::string name = SavedName::from(done.offer.name);
    std::filesystem::path destination = moveToFreeName(done.partial, downloads, name, error);
    if (error == std::errc::cross_device_link) {
        // Across file systems: copy under a hidden name inside Downloads, then rename that
        // into place, so no half-written file ever bears a name the user sees.
        const std::filesystem::path staging = downloads / ("." + partialName(id));
        error = fileManager_->copyToNewFile(done.partial, staging);
        if (!error) {
            destination = moveToFreeName(staging, downloads, name, error);
            if (error) (void)fileManager_->remove(staging);
        }
        (void)fileManager_->remove(done.partial);
    } else if (error) {
        (void)fileManager_->remove(done.partial);
    }
    if (error) return cannotSave(error);

    if (const std::error_code dirSynced = fileManager_->syncDirectory(downloads)) {
        // The whole file is on disk under its name; only the name's durability across a
        // crash is in doubt. Removing it would destroy data the phone sent, so it stays
        // and counts as saved.
        log(LogLevel::error, "server",
            "Saved " + destination.filename().string() +
                ", but the Downloads folder could not be synced: " + dirSynced.message());
    }
    return saved(id, destination);
}

}  // namespace quorvel
