#pragma once

#include <stdexcept>

namespace quorvel {

// The error of the kit's binary payload codecs.
class WireError : public std::runtime_error {
public:
    enum class Code {
        truncated,  // the input ended before a field or a counted run of bytes was complete
        tooLarge,   // a value does not fit the length or count field that must describe it
    };

    explicit WireError(Code code)
        : std::runtime_error(code == Code::truncated ? "truncated" : "too large"), code_(code) {}

    Code code() const { return code_; }
    bool operator==(const WireError& other) const { return code_ == other.code_; }

    static WireError truncated() { return WireError(Code::truncated); }
    static WireError tooLarge() { return WireError(Code::tooLarge); }

private:
    Code code_;
};

}  // namespace quorvel
