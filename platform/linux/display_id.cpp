#include "platform/linux/display_id.h"

namespace quorvel {

std::uint32_t displayIdFor(const std::string& outputName) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : outputName) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash == 0 ? 1u : hash;
}

}  // namespace quorvel
