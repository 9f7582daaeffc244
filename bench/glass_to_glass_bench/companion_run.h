#pragma once

// The companion's side: the built quorvel-companion program on the bench's X server,
// pinned to `cores` (a taskset list), and a client in this process (the `quorvel`
// client's session and H.264 decoder) that decodes every frame and reads the counter
// back; the first picture showing a counter gives one sample. Then (`withInput`) input to
// photon (a click until the picture shows it), and (`withLoad`) the same while loadFiles
// files of 1 GiB go over the connection; and a soak of `soakSeconds` (none for 0). The
// client runs on this process's own cores.

#include <filesystem>
#include <string>

#include "bench/glass_to_glass_bench/result.h"

namespace quorvel::bench {

// Files of 1 GiB sent one after another for the mixed load.
constexpr int loadFiles = 3;

Result measureCompanion(const std::string& displayName, int width, int height, const std::string& cores,
                        int frames, const std::filesystem::path& dir, bool withInput, bool withLoad,
                        int soakSeconds);

}  // namespace quorvel::bench
