#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace quorvel {

// A failed store into the keychain, with the store's status code.
class KeychainError : public std::exception {
public:
    KeychainError(std::int32_t status, std::optional<std::string> message);

    std::int32_t status() const { return status_; }

    // "Keychain error <status>: <message>", or "...: Unknown error" without a message.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::int32_t status_;
    std::string description_;
};

}  // namespace quorvel
