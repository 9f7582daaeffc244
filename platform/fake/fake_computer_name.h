#pragma once

#include <mutex>

#include "platform/computer_name.h"

namespace quorvel {

// A computer name that tests set (none by default: the system gives no name).
class FakeComputerName final : public ComputerName {
public:
    explicit FakeComputerName(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}
    std::optional<std::string> localizedName() override {
        std::lock_guard lock(mutex_);
        return name_;
    }
    void set(std::optional<std::string> name) {
        std::lock_guard lock(mutex_);
        name_ = std::move(name);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> name_;
};

}  // namespace quorvel
