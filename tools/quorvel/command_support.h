#pragma once

// Small pieces several of the client's commands use: option values as durations,
// sizes for people, and whole files read and written.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "kit/wire/bytes.h"
#include "tools/quorvel/command_line.h"

namespace quorvel {

// How long a command waits for the companion's answer to a request.
inline constexpr std::chrono::milliseconds replyTimeout{10'000};

// The option's value in seconds as milliseconds, `fallback` seconds when it is absent;
// throws UsageError when it is not a number of seconds.
std::chrono::milliseconds secondsOption(const ParsedCommand& command, const std::string& name,
                                        double fallback);

// "532 B", "1.5 MB", ... (powers of 1000).
std::string sizeText(double bytes);

// Writes bytes to `path` through a hidden temporary file that no other user can guess
// and a rename, so a failure leaves no partial file; the mode is the usual one (0666
// less the umask). Throws ClientError.
void writeFileAtomically(const std::string& path, std::string_view bytes);

// The whole file; throws ClientError when it cannot be read or is larger than `limit`.
Data readWholeFile(const std::string& path, std::size_t limit);

bool isPng(ByteView bytes);

}  // namespace quorvel
