// The entry of a fuzz target built for AFL++ (the fuzz preset, run by scripts/fuzz): one input,
// from the file named on the command line or from standard input, per process. AFL++'s fork
// server starts each run from a process that has loaded everything already.
//
// Debian's GCC-plugin build of AFL++ (afl-g++-fast with libAFLDriver.a) refuses Debian 12's
// current compiler (the plugin was built against an earlier package of the same GCC 12.2.0, and
// GCC checks the whole configuration text), and clang 14 cannot build libstdc++ 12's
// <expected>. The preset therefore uses afl-g++'s assembler-level instrumentation, which has no
// persistent mode and no driver library of its own.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
    if (in == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::vector<uint8_t> input;
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        input.insert(input.end(), chunk, chunk + got);
    }
    if (in != stdin) {
        std::fclose(in);
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return 0;
}
