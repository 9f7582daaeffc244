#pragma once

// A file launcher for tests: it records what it was asked to open or show.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_launcher.h"

namespace quorvel {

class RecordingFileLauncher final : public FileLauncher {
public:
    struct Request {
        std::string what;  // "open" or "show"
        std::filesystem::path file;
        bool operator==(const Request&) const = default;
    };

    void open(const std::filesystem::path& file) override { record("open", file); }
    void showInFolder(const std::filesystem::path& file) override { record("show", file); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void record(std::string what, const std::filesystem::path& file) {
        std::lock_guard lock(mutex_);
        requests_.push_back({std::move(what), file});
    }

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace quorvel
