#pragma once

// Where the client keeps the pairing secrets of the computers it is paired with: one
// keyring item per computer in the desktop's Secret Service; on a machine without one,
// a file only the user can read (file_keyring.h).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "kit/wire/bytes.h"

namespace quorvel {

// The keyring could not be used; what() says why in one line.
class KeyringError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// There is no Secret Service to use: no session bus, or no service on it.
class KeyringUnavailable : public KeyringError {
public:
    using KeyringError::KeyringError;
};

class ClientKeyring {
public:
    // The Secret Service attributes of the client's items.
    static constexpr const char* service = "org.quorvel.Client";

    virtual ~ClientKeyring() = default;

    // Creates or replaces the item of `fingerprint`; `label` is the computer's name.
    // Throws KeyringError.
    virtual void store(const std::string& fingerprint, const std::string& label, ByteView secret) = 0;
    // The secret of `fingerprint`, nothing when there is none. Throws KeyringError when
    // the keyring cannot be reached.
    virtual std::optional<Data> lookup(const std::string& fingerprint) = 0;
    // Removes the item; a missing one is not an error. Throws KeyringError.
    virtual void remove(const std::string& fingerprint) = 0;
};

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret: items with
// service "org.quorvel.Client" and account = fingerprint. Throws KeyringUnavailable
// when there is no Secret Service to reach.
std::shared_ptr<ClientKeyring> makeSecretServiceKeyring();

// `primary` (the Secret Service) while it can be reached, else `fallback` (the file):
// a secret stored without a Secret Service goes to the file, which `notice` is told
// once; a lookup asks the file when the Secret Service is missing or has no such item;
// a removal clears both.
class FallbackKeyring : public ClientKeyring {
public:
    FallbackKeyring(std::shared_ptr<ClientKeyring> primary, std::shared_ptr<ClientKeyring> fallback,
                    std::string fallbackName, std::ostream* notice);
    void store(const std::string& fingerprint, const std::string& label, ByteView secret) override;
    std::optional<Data> lookup(const std::string& fingerprint) override;
    void remove(const std::string& fingerprint) override;

private:
    std::shared_ptr<ClientKeyring> primary_;
    std::shared_ptr<ClientKeyring> fallback_;
    std::string fallbackName_;
    std::ostream* notice_;
    bool told_ = false;
};

// What main() uses: the Secret Service, with FileKeyring::defaultPath() behind it.
std::shared_ptr<ClientKeyring> makeClientKeyring(std::ostream& notice);

// Secrets in this process's memory only, for tests.
class MemoryKeyring : public ClientKeyring {
public:
    void store(const std::string& fingerprint, const std::string& label, ByteView secret) override;
    std::optional<Data> lookup(const std::string& fingerprint) override;
    void remove(const std::string& fingerprint) override;
    std::optional<std::string> label(const std::string& fingerprint) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, Data>> items_;
};

}  // namespace quorvel
