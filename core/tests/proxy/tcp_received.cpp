// The kernel's count of the bytes a TCP socket received, which the C
// library's <netinet/tcp.h> leaves out of its tcp_info; kept in a file of
// its own, since the kernel's header and the C library's define the same
// names.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace bc::proxy::test {

std::uint64_t tcp_bytes_received(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace bc::proxy::test
