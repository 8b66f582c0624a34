// The entry of a fuzz target built for AFL++ (the fuzz preset, run by scripts/fuzz): a deferred
// fork server and a persistent loop, so one process runs many inputs taken from AFL++'s shared
// memory. Fork mode (a process per input) ran 4-5 inputs a second under the sanitizers.
//
// Debian's GCC-plugin build of AFL++ (afl-g++-fast) refuses Debian 12's current compiler (the
// plugin was built against an earlier package of the same GCC 12.2.0, and GCC checks the whole
// configuration text), clang 14 cannot build libstdc++ 12's <expected>, and afl-g++'s
// assembler-level instrumentation has no persistent mode. So the preset compiles with g++'s own
// -fsanitize-coverage=trace-pc and links AFL++'s runtime object (fork server, shared-memory
// inputs, persistent loop). That runtime counts edges only for trace-pc-guard, which g++ does
// not emit, so the trace-pc hook below is ours.
#include "fresh_process.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" {
// AFL++'s runtime.
extern uint8_t* __afl_area_ptr;
extern uint32_t __afl_final_loc;
extern uint32_t __afl_map_size;
extern uint8_t* __afl_fuzz_ptr;
extern uint32_t* __afl_fuzz_len;
int __afl_persistent_loop(unsigned int max_cnt);
void __afl_manual_init();
// The runtime's weak default is 0; 1 asks afl-fuzz for inputs in shared memory, not a file.
int __afl_sharedmem_fuzzing = 1;
// Linker-defined: program counters are taken relative to it, so an edge keeps its map slot in
// every process (afl-cmin's and afl-fuzz's) whatever address the loader chose.
extern const char __executable_start;
}

namespace {

// 256 KiB: a whole target links the engines it drives statically, tens of thousands of blocks.
constexpr uint32_t kMapSize = 1u << 18;
// The hook writes only once the runtime has a map of kMapSize: its initial area is smaller, and
// a runtime that took another size (a later AFL++ ordering its constructors differently) then
// costs the campaign its coverage, which afl-fuzz reports, rather than writing past the map.
bool map_ready = false;
thread_local uintptr_t previous_block = 0;

// afl-fuzz and afl-cmin find these strings in the binary and then start the fork server late
// (deferred) and keep the process across inputs (persistent).
[[gnu::used]] volatile const char* const kDeferSignature = "##SIG_AFL_DEFER_FORKSRV##";
[[gnu::used]] volatile const char* const kPersistentSignature = "##SIG_AFL_PERSISTENT##";

// Inputs per process before AFL++ starts a fresh one: state a target leaks between runs
// (caches, statics) then cannot pile up into a crash no single input causes.
constexpr unsigned kRunsPerProcess = 10000;

bool read_input(const char* path, std::vector<uint8_t>& input) {
    std::FILE* in = path != nullptr ? std::fopen(path, "rb") : stdin;
    if (in == nullptr) {
        std::perror(path);
        return false;
    }
    input.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        input.insert(input.end(), chunk, chunk + got);
    }
    if (in != stdin) {
        std::fclose(in);
    }
    return true;
}

// The runtime maps its area from its own early constructor (priority 3 and up) and sizes it from
// the highest slot in use, as trace-pc-guard's set-up would report it; this must come first.
// Priorities below 101 are the implementation's, which the runtime is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
[[gnu::constructor(1)]] void ask_for_map_size() {
    __afl_final_loc = kMapSize - 1;
}
#pragma GCC diagnostic pop

// Set by a target whose state the input just broke beyond cheap repair; see fresh_process.hpp.
bool fresh_process_wanted = false;

// libFuzzer hands an empty input as a valid pointer, never null; targets copy from it with
// memcpy, where null is undefined behaviour even for no bytes.
const uint8_t* input_data(const std::vector<uint8_t>& input) {
    static const uint8_t kNothing = 0;
    return input.empty() ? &kNothing : input.data();
}

} // namespace

// An edge is the pair (previous block, this block), as AFL++ counts them; the shift keeps A->B
// and B->A apart, and tight loops from all hashing to slot 0.
extern "C" [[gnu::no_sanitize_coverage, gnu::no_sanitize("address", "undefined")]] void
__sanitizer_cov_trace_pc() {
    if (!map_ready) {
        return;
    }
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) -
              reinterpret_cast<uintptr_t>(&__executable_start);
    uintptr_t block = (pc ^ (pc >> 17)) * 0x9E3779B1u;
    block = (block >> 7) & (kMapSize - 1);
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}

// The fork server keeps the state the target built before it started; ending this process after
// the input hands the next one a copy of that state for the price of a fork.
bool kt_fuzz_fresh_process() {
    fresh_process_wanted = true;
    return true;
}

int main(int argc, char** argv) {
    (void)kDeferSignature;
    (void)kPersistentSignature;
    const char* path = argc > 1 ? argv[1] : nullptr;
    std::vector<uint8_t> input;
    // A first run before the fork server starts builds what the target sets up once (function
    // statics, tables built on first use), so no forked process pays for it again.
    LLVMFuzzerTestOneInput(input_data(input), 0);
    __afl_manual_init();
    map_ready = __afl_map_size >= kMapSize;
    while (__afl_persistent_loop(kRunsPerProcess) != 0) {
        previous_block = 0;
        if (__afl_fuzz_ptr != nullptr) {
            LLVMFuzzerTestOneInput(__afl_fuzz_ptr, *__afl_fuzz_len);
        } else {
            // Run alone, or by a tool that hands the input as a file: one input, from the file
            // named on the command line or from standard input.
            if (!read_input(path, input)) {
                return 2;
            }
            LLVMFuzzerTestOneInput(input_data(input), input.size());
        }
        if (fresh_process_wanted) {
            // No destructors: tearing the target down would only add edges to this input's
            // coverage, and the process holds nothing that outlives it.
            std::_Exit(0);
        }
    }
    return 0;
}
