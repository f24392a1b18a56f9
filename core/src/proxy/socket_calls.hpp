#pragma once
// The socket calls that every proxied exchange makes, made as the system
// calls themselves. The C library's wrappers make each of them a
// cancellation point, which in a program with threads costs two atomic
// changes and a check around every call; no thread here is ever
// cancelled. Results and errno are those of the wrappers.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace bc::proxy::detail {

inline ssize_t sys_send(int fd, const void* data, std::size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}

inline ssize_t sys_sendmsg(int fd, const msghdr* msg, int flags) { return ::syscall(SYS_sendmsg, fd, msg, flags); }

inline ssize_t sys_recvmsg(int fd, msghdr* msg, int flags) { return ::syscall(SYS_recvmsg, fd, msg, flags); }

}  // namespace bc::proxy::detail
