#pragma once
// The socket calls that every proxied exchange makes (send, sendmsg,
// recv), made as the system calls themselves. The C library's wrappers
// make each of them a cancellation point, which in a program with threads
// costs two atomic changes and a check around every call; no thread here is
// ever cancelled. Results and errno are those of the wrappers, which a
// build with BC_LOOP_SHORTCUTS off calls instead, and so does a build with
// the sanitizers (BC_SANITIZE), whose checks of the buffers live in the
// C library's functions.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace bc::proxy::detail {

#if BC_LOOP_SHORTCUTS && !BC_SANITIZE
inline ssize_t sys_send(int fd, const void* data, std::size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}

inline ssize_t sys_sendmsg(int fd, const msghdr* msg, int flags) { return ::syscall(SYS_sendmsg, fd, msg, flags); }

inline ssize_t sys_recv(int fd, void* data, std::size_t size, int flags) {
  return ::syscall(SYS_recvfrom, fd, data, size, flags, nullptr, nullptr);
}
#else
inline ssize_t sys_send(int fd, const void* data, std::size_t size, int flags) { return ::send(fd, data, size, flags); }
inline ssize_t sys_sendmsg(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }
inline ssize_t sys_recv(int fd, void* data, std::size_t size, int flags) { return ::recv(fd, data, size, flags); }
#endif

}  // namespace bc::proxy::detail
