// wire_bench: throughput of the kit's wire codecs. Benchmarks register themselves
// from the other files of this folder; each compares against a memcpy of the same
// bytes measured in the same run where a ratio is the figure of interest.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
