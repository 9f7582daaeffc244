/*
 * Reports a streaming failure as a std::runtime_error with a fixed message, plus a code that a
 * catcher can branch on without reading the text.
 */
#pragma once

#include <stdexcept>

namespace quorvel {

class StreamerError : public std::runtime_error {
public:
    enum class Code { noDisplay };

    explicit StreamerError(Code code) : std::runtime_error("No display is available to share."), code_(code) {}
    static StreamerError noDisplay() { return StreamerError(Code::noDisplay); }
    Code code() const { return code_; }

private:
    Code code_;
};

}  // namespace quorvel
