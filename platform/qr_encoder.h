#pragma once

// QR codes (ISO/IEC 18004) at error-correction level M, as a square of modules.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

struct QrMatrix {
    int size = 0;               // modules per side, without the quiet zone
    std::vector<bool> modules;  // size * size, row by row; true = dark
    bool dark(int x, int y) const { return modules[std::size_t(y) * std::size_t(size) + std::size_t(x)]; }
    bool operator==(const QrMatrix&) const = default;
};

class QrEncoder {
public:
    virtual ~QrEncoder() = default;
    // The code for `bytes` (8-bit mode, level M, the smallest version that fits);
    // none when it cannot be made (too long, out of memory). Any thread.
    virtual std::optional<QrMatrix> encode(std::string_view bytes) = 0;
};

}  // namespace quorvel
