#pragma once

// The name of this computer as people know it.

#include <optional>
#include <string>

namespace quorvel {

class ComputerName {
public:
    virtual ~ComputerName() = default;
    // The user-visible name of the computer; none when the system gives none. May
    // block briefly (a D-Bus round trip).
    virtual std::optional<std::string> localizedName() = 0;
};

}  // namespace quorvel
