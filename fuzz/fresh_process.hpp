#pragma once
// For targets whose start-up is expensive (a DTLS handshake, an SCTP association) and whose
// inputs can break what it built. Call after an input that left the target unusable: under
// AFL++ (fuzz/afl_main.cpp) the process then ends once the input is done, and the fork server
// starts the next one from the state made before it forked, which costs a fork instead of a new
// handshake; the answer is true and the target must not rebuild. Under the replay driver every
// input runs in one process: the answer is false and the target rebuilds itself.
bool kt_fuzz_fresh_process();
