// The installation's Ed25519 device identity in `device-identity.json`: created once, read
// strictly every time, and the signatures made with it. Authority, evidence and grants use it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::foundation {

inline constexpr std::string_view kIdentityFileName = "device-identity.json";
inline constexpr std::size_t kStrictSizeLimit = 16'384;

// The 32-byte seed and the public key derived from it; the seed is wiped when released.
struct DeviceKeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};

  DeviceKeyPair() = default;
  DeviceKeyPair(const DeviceKeyPair&) = default;
  DeviceKeyPair& operator=(const DeviceKeyPair&) = default;
  ~DeviceKeyPair();
};

// The result of every successful read: texts as computed from the seed.
struct DeviceIdentity {
  std::string device_id;   // 64 lowercase hexadecimal digits
  std::string public_key;  // unpadded base64url
  DeviceKeyPair key_pair;
};

struct WrittenIdentity {
  std::string device_id;
  std::string public_key;
};

// {"env", "HOME / USERPROFILE not set"} without a home folder.
Result<std::filesystem::path> require_home_dir();
std::filesystem::path device_identity_path(const std::filesystem::path& home);

DeviceKeyPair generate_device_keypair();
DeviceKeyPair keypair_from_seed(std::span<const std::uint8_t, 32> seed);
std::string device_id_from_public_key(std::span<const std::uint8_t, 32> public_key);
// Unpadded base64url, else unpadded standard, else padded standard; {"decode", ...} otherwise.
Result<std::vector<std::uint8_t>> decode_identity_key(std::string_view text);

// Writes a new identity file (never over an existing entry).
Result<WrittenIdentity> write_device_identity(const std::filesystem::path& path, const DeviceKeyPair& pair);
// Opens, verifies and parses the file with every check; nothing is cached.
Result<DeviceIdentity> read_device_identity_strict(const std::filesystem::path& path);

// The identity, created first when no entry exists at the path; an existing one is never replaced.
Result<DeviceIdentity> ensure_device_identity();
// The identity; a missing file is an error ("device_acl_unverified").
Result<DeviceIdentity> load_device_identity();
// The same, but none when nothing exists at the path: for callers that treat a device
// without an identity as a normal state.
Result<std::optional<DeviceIdentity>> load_device_identity_if_present();

// The Ed25519 signature of the bytes, unpadded base64url (86 characters).
std::string sign_base64url(const DeviceKeyPair& pair, std::span<const std::uint8_t> bytes);
std::string sign_base64url(const DeviceKeyPair& pair, std::string_view bytes);

// Whether the 32 bytes are the encoding of a point of the Ed25519 curve.
bool ed25519_key_is_curve_point(std::span<const std::uint8_t, 32> public_key);
// Strict Ed25519 verification: the signature's scalar must be canonical, and neither the key
// nor the signature's R point may be of small order.
bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                           std::string_view message);

}  // namespace zorvik::foundation
