#pragma once
// A POSIX shared-memory object that the code under test makes and leaves for its readers (a
// MIDI ring outlives the hub on purpose). The test names it and unlinks it when the guard goes,
// failed assertions included, so that runs leave nothing behind in /dev/shm.

#include <string>
#include <sys/mman.h>
#include <utility>

namespace kt_test_support {

class UnlinkedShmObject {
public:
    // `object_name` as shm_open takes it: "/name".
    explicit UnlinkedShmObject(std::string object_name) : name_(std::move(object_name)) {}
    ~UnlinkedShmObject() { ::shm_unlink(name_.c_str()); }
    UnlinkedShmObject(const UnlinkedShmObject&) = delete;
    UnlinkedShmObject& operator=(const UnlinkedShmObject&) = delete;

private:
    std::string name_;
};

} // namespace kt_test_support
