/*
 * Closes the held descriptor, if any, before storing another.
 */
#include "kt_core/unique_fd.hpp"

#include <unistd.h>

namespace kt_core {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

} // namespace kt_core
