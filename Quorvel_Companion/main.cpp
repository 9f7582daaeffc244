#include <malloc.h>

#include "Quorvel_Companion/companion_app.h"

int main(int argc, char** argv) {
    // Blocks of 128 KiB and more (video frames, file chunks, an encoder's pictures) are
    // mapped on their own, so freeing one gives it back to the system at once. By
    // default glibc raises this threshold after each such block is freed (up to 32 MiB)
    // and serves them from its heaps from then on, which keep what was freed: resident
    // memory grew by about 25 MB at every new stream and by steps at every file, and
    // never came down. With the threshold at 1 MiB (chunks on the heaps) it still grew
    // at every file. The price is a mapping per chunk: a transfer's messages take more
    // CPU (memory_soak_bench and connection_bench have the figures). What the heaps keep
    // otherwise goes back when a stream or a file ends (the server's releaseFreedMemory).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return quorvel::CompanionApp::run(argc, argv);
}
