// g++ 12 at -O3 inlines libstdc++'s string insert here and reports that a copy inside it may
// overlap (-Wrestrict): it cannot, the buffer was just made for it. Compiled by the toolchain
// test only, never linked.
#include <string>

std::string prefixed() {
    std::string s = "a";
    s.insert(0, "b");
    return s;
}
