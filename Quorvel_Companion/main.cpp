#include <malloc.h>

#include "Quorvel_Companion/companion_app.h"

int main(int argc, char** argv) {
    // Blocks of 128 KiB and more (video frames, file chunks, an encoder's pictures) are
    // mapped on their own, so freeing one gives it back to the system at once. By
    // default glibc raises this threshold after each such block is freed (up to 32 MiB),
    // and from then on serves them from its heaps, which keep what was freed: resident
    // memory grew by steps at every stream and file and never came down in a companion
    // that runs for days (memory_soak_bench has the figures).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return quorvel::CompanionApp::run(argc, argv);
}
