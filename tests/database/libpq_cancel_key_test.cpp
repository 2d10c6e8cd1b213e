// The guard on the cancel key read from libpq's private PGcancel: what is
// read counts only when it passes the checks, so a libpq that lays the
// struct out otherwise gives no key rather than a wrong one. (The real
// libpq's PGcancel passing them, with the right key, is shown by the cancel
// tests against the server.)
#include "database/libpq_cancel_key.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace naj;

constexpr int kPid = 4242;
constexpr int kKey = 0x5eed1234;

// Offsets of libpq 15's struct pg_cancel on 64-bit Linux, as libpq-int.h
// declares it: SockAddr raddr (a sockaddr_storage, then its socklen_t,
// padded to 136 bytes), int be_pid, int be_key.
constexpr size_t kLengthAt = 128;
constexpr size_t kPidAt = 136;
constexpr size_t kKeyAt = 140;

using Image = std::array<std::byte, kCancelHeadSize>;

template <typename T>
void put(Image& image, size_t at, const T& value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}

Image inetImage(socklen_t length = sizeof(sockaddr_in)) {
  Image image{};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5432);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  put(image, 0, address);
  put(image, kLengthAt, length);
  put(image, kPidAt, kPid);
  put(image, kKeyAt, kKey);
  return image;
}

Image unixImage() {
  Image image{};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/run/postgresql/.s.PGSQL.5432";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  put(image, 0, address);
  put(image, kLengthAt, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
  put(image, kPidAt, kPid);
  put(image, kKeyAt, kKey);
  return image;
}

TEST(ReadCancelHead, TakesTheKeyOfLibpq15sLayout) {
  std::optional<CancelKey> key = readCancelHead(inetImage(), kPid);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->backendPid, static_cast<std::uint32_t>(kPid));
  EXPECT_EQ(key->backendKey, static_cast<std::uint32_t>(kKey));
  ASSERT_EQ(key->addressLength, sizeof(sockaddr_in));
  sockaddr_in address;
  std::memcpy(&address, &key->address, sizeof address);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), 5432);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);

  std::optional<CancelKey> overUnix = readCancelHead(unixImage(), kPid);
  ASSERT_TRUE(overUnix);
  EXPECT_EQ(overUnix->address.ss_family, AF_UNIX);
  EXPECT_EQ(overUnix->backendKey, static_cast<std::uint32_t>(kKey));
}

// Every way in which the bytes are not what libpq 15 would hold for this
// connection gives no key.
TEST(ReadCancelHead, GivesNoKeyForBytesThatFailTheChecks) {
  auto swapped = inetImage();  // a layout with the key before the process id
  put(swapped, kPidAt, kKey);
  put(swapped, kKeyAt, kPid);
  auto noSession = inetImage();  // libpq holds no session yet
  put(noSession, kPidAt, 0);
  auto unknownFamily = inetImage();
  put(unknownFamily, 0, sa_family_t{AF_PACKET});
  auto shortUnix = unixImage();
  put(shortUnix, kLengthAt, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path)));
  const Image intact = inetImage();

  struct Case {
    const char* name;
    Image image;
    int backendPid;
    size_t size = kCancelHeadSize;
  };
  const Case cases[] = {
      {"another connection's process id", intact, kPid + 1},
      {"key and process id in the other order", swapped, kPid},
      {"process id 0, for a connection without one", noSession, 0},
      {"an IPv4 address with an IPv6 length", inetImage(sizeof(sockaddr_in6)), kPid},
      {"an address of no family a connection uses", unknownFamily, kPid},
      {"a Unix address with no path", shortUnix, kPid},
      {"fewer bytes than the head", intact, kPid, kCancelHeadSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readCancelHead(std::span(c.image.data(), c.size), c.backendPid));
  }
}

}  // namespace
