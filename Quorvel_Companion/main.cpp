#include <malloc.h>

#include "Quorvel_Companion/companion_app.h"

int main(int argc, char** argv) {
    // Fixed allocator thresholds. By default glibc raises the mapping threshold after each
    // large block is freed (up to 32 MiB) and serves such blocks from its heaps from then
    // on, which keep what was freed: resident memory grew by about 25 MB at every new
    // stream and never came down. Blocks of 1 MiB and more (an encoder's pictures, the
    // captured frames) are mapped on their own and go back to the system when freed;
    // smaller ones (video frames, 256 KiB file chunks) stay on the heaps, whose top is
    // given back only beyond 8 MiB free, so a transfer does not map, fault in and unmap
    // every chunk (with 128 KiB for both, connection_bench's 256 KiB messages ran at a
    // third of the speed). What the heaps keep is handed back when a stream or a file
    // ends (the server's releaseFreedMemory).
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    return quorvel::CompanionApp::run(argc, argv);
}
