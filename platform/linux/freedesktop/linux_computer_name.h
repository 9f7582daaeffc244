#pragma once

// The computer's name as people know it: the pretty host name that
// systemd-hostnamed offers on the system bus (PrettyHostname), else PRETTY_HOSTNAME
// of /etc/machine-info, else the kernel's host name. The bus is asked with a short
// time-out, so a bus without hostnamed costs little.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/computer_name.h"

namespace quorvel {

class LinuxComputerName final : public ComputerName {
public:
    struct Sources {
        // The system bus address; empty: the standard one ($DBUS_SYSTEM_BUS_ADDRESS, else
        // the well-known socket). "none" skips the bus.
        std::string busAddress;
        std::filesystem::path machineInfo = "/etc/machine-info";
        bool useHostName = true;
        std::chrono::milliseconds busTimeout{500};
    };

    LinuxComputerName() : LinuxComputerName(Sources{}) {}
    explicit LinuxComputerName(Sources sources) : sources_(std::move(sources)) {}

    std::optional<std::string> localizedName() override;

    // PRETTY_HOSTNAME of a machine-info file (shell-style assignments, values possibly
    // quoted with ' or " and backslash escapes); none when absent or empty.
    static std::optional<std::string> prettyNameFromMachineInfo(const std::filesystem::path& file);

private:
    std::optional<std::string> prettyNameFromHostnamed() const;

    Sources sources_;
};

}  // namespace quorvel
