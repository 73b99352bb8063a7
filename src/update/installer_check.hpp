#pragma once
// The publisher's signature on an installer: a detached Ed25519 signature
// over the SHA-256 digest of the installer's bytes, kept beside it as
// "<installer>.sig" (the 64 signature bytes, raw or as base64 text).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

inline constexpr std::string_view kNoPublisherKeyText = "No publisher key configured";
inline constexpr std::string_view kSignatureMissingText = "Installer signature missing";
inline constexpr std::string_view kSignatureInvalidText = "Installer signature invalid";

using Sha256Digest = std::array<std::uint8_t, 32>;

// Standard base64 with padding; surrounding white space is ignored. Nothing
// for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The SHA-256 digest of a file, read in fixed-size pieces; nothing when the
// file cannot be read.
std::optional<Sha256Digest> sha256_of_file(const std::string& path);

// Checks `installer` against "<installer>.sig" with the publisher key
// (base64 of its 32 bytes). Nothing when the signature is good; otherwise one
// of the texts above.
std::optional<std::string> verify_installer(const std::string& installer, std::string_view public_key_base64);

}  // namespace kestrum
