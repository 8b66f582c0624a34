#pragma once
// Test sections get names of their own, so that tests running side by side (and a DAW or program
// the developer runs meanwhile) never meet; POSIX objects outlive their users, so each is unlinked.

#include "kt_link_shm/section.hpp"

#include <atomic>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kt_link_shm::testing {

class ScopedSection {
public:
    explicit ScopedSection(const char* stem) {
        static std::atomic<int> counter{0};
        name_ = std::string(stem) + "." + std::to_string(getpid()) + "." +
                std::to_string(counter.fetch_add(1));
        shm_unlink(section_object_name(name_).c_str());
    }
    ScopedSection(const ScopedSection&) = delete;
    ScopedSection& operator=(const ScopedSection&) = delete;
    ~ScopedSection() { shm_unlink(section_object_name(name_).c_str()); }

    const std::string& name() const { return name_; }

private:
    std::string name_;
};

} // namespace kt_link_shm::testing
