// SHA-256 (FIPS 180-4) for fingerprints of local files: small, no library, the same on every
// platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillan {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything given so far; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes
};

// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
std::string toHex(const std::array<std::uint8_t, 32>& digest);

}  // namespace quillan
