#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What both ends agree on for sending a file: the chunk size a sender uses and the rule
// that turns a proposed file name into one that is safe to create inside a folder.
namespace quorvel::FileTransfer {

// The amount of file data a sender puts into one fileChunk message; the last chunk of
// a file may be shorter. A receiver checks only the running total, never chunk sizes.
inline constexpr std::int64_t chunkSize = 262'144;

// The most user-perceived characters (extended grapheme clusters) safeName keeps.
inline constexpr std::size_t maxNameCharacters = 200;

// Turns a proposed name (UTF-8; ill-formed sequences read as U+FFFD) into a plain file
// name: the last path component, with "/", ":", line breaks and C0 controls each
// replaced by one "-", white space trimmed from both ends, leading dots removed,
// "File" when nothing is left, and at most 200 characters. Never empty, never
// contains "/" or a C0 control or a character that is ":", never starts with ".".
std::string safeName(std::string_view name);

// The longest leading run of whole characters of `text` (UTF-8) that takes at most
// maxBytes bytes; for fitting a name into a file system's length limit.
std::string prefixWithinBytes(std::string_view text, std::size_t maxBytes);

}  // namespace quorvel::FileTransfer
