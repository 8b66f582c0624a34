#pragma once
// Test sections get names of their own, so that tests running side by side (and a DAW or program
// the developer runs meanwhile) never meet; POSIX objects outlive their users, so each is unlinked.
// The Windows build's test sections live in the test process (tests/windows/).

#include "kt_link_shm/section.hpp"

#include <atomic>
#include <string>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kt_link_shm::testing {

class ScopedSection {
public:
    explicit ScopedSection(const char* stem) {
        static std::atomic<int> counter{0};
        name_ = std::string(stem) + "." + std::to_string(getpid()) + "." +
                std::to_string(counter.fetch_add(1));
        remove();
    }
    ScopedSection(const ScopedSection&) = delete;
    ScopedSection& operator=(const ScopedSection&) = delete;
    ~ScopedSection() { remove(); }

    const std::string& name() const { return name_; }

private:
    void remove() const {
#ifndef _WIN32
        shm_unlink(section_object_name(name_).c_str());
#endif
    }

    std::string name_;
};

} // namespace kt_link_shm::testing
