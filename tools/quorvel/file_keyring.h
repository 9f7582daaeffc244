#pragma once

// The client's secrets in a file, for a machine with no Secret Service (a server
// reached over SSH), kept as ssh keeps its keys: one JSON file only the user can read
// (mode 0600, in a folder of mode 0700), replaced atomically on every change.

#include <string>

#include "tools/quorvel/client_keyring.h"

namespace quorvel {

class FileKeyring : public ClientKeyring {
public:
    // The default file: $XDG_CONFIG_HOME/quorvel/secrets.json (~/.config/...).
    static std::string defaultPath();

    explicit FileKeyring(std::string path);

    const std::string& path() const { return path_; }

    // Throw KeyringError when the file cannot be written or read, or when other
    // users could read it (its mode gives the group or others any access): such a
    // file is not trusted and not written to until its mode is fixed.
    void store(const std::string& fingerprint, const std::string& label, ByteView secret) override;
    std::optional<Data> lookup(const std::string& fingerprint) override;
    void remove(const std::string& fingerprint) override;

private:
    std::string path_;
};

}  // namespace quorvel
