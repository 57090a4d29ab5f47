// Small socket and byte-order helpers shared by the hand-written HTTP/2
// client and upstream.
#ifndef TARNWICK_TESTS_SUPPORT_SOCKETS_H_
#define TARNWICK_TESTS_SUPPORT_SOCKETS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::test_support {

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

inline std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  }
  return bytes;
}

// `bytes` holds at least four bytes.
inline uint32_t ReadBigEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  }
  return value;
}

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_SOCKETS_H_
