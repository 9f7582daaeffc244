#pragma once

#include <string>
#include <string_view>

// The name under which a received file is saved: the shared name rule
// (FileTransfer::safeName), then every character that could make the name show as
// something it is not replaced by one "-": bidirectional controls (a right-to-left
// override turns "x-\u202etxt.exe" into what a file manager shows as "x-exe.txt"),
// zero-width and other invisible format characters, C1 controls and DEL, invisible
// filler letters, and characters drawn like "/" (a name that looks like a path).
// Format characters that are part of an emoji (a joiner between two pictographs, the
// tags of a subdivision flag) stay: they change how the emoji is drawn, not what the
// name seems to say.
namespace quorvel::SavedName {

std::string from(std::string_view offeredName);

}  // namespace quorvel::SavedName
