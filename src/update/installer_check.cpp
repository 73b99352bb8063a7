/*
 * Checks a file against a detached Ed25519 signature, using OpenSSL. verify_installer works from
 * the cheapest test to the dearest: it decodes the key, reads the signature file, hashes the
 * installer and only then verifies. What is verified is the 32-byte digest, not the file's
 * content, so the installer is read in pieces and never held whole in memory. Each failing step
 * returns a refusal text, and an empty result is the only success.
 */
#include "update/installer_check.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "update/update_records.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
constexpr std::size_t kMaxSignatureFileBytes = 4096;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `missing` is set only when the file does not exist. Other open errors, such as denied
// permission, leave it false, so verify_installer reports those as an invalid signature.
std::optional<std::string> read_small_file(const std::string& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  std::optional<std::string> content = read_descriptor(fd, kMaxSignatureFileBytes);
  ::close(fd);
  return content;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // Only blanks at the ends were stripped; a line break inside the text fails here or in
  // base64_value.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int value = base64_value(c);
      // '=' counts as zero bits only within the counted padding. In "AB=C" the count is 1, so the
      // '=' at index 2 lies before index 3 and the text is refused; so is a third '='.
      if (c == '=' && i + j >= text.size() - padding) value = 0;
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8 & 0xff));
    out.push_back(static_cast<std::uint8_t>(group & 0xff));
  }
  // Removes the bytes that padding stood for: "TQ==" gives the group 0x4D0000, three bytes are
  // pushed, and two are cut to leave 0x4D.
  out.resize(out.size() - padding);
  return out;
}

std::optional<Sha256Digest> sha256_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  bool good = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(kReadPiece);
  while (good) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) good = false;
    // Zero is end of file and leaves `good` true, so an empty file still gets a digest; a read
    // error has just cleared it.
    if (n <= 0) break;
    good = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  Sha256Digest digest{};
  unsigned int length = 0;
  // Testing `good` first also keeps a context that could not be allocated from reaching OpenSSL.
  if (!good || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::optional<std::string> verify_installer(const std::string& installer, std::string_view public_key_base64) {
  const auto key_bytes = decode_base64(public_key_base64);
  if (!key_bytes || key_bytes->size() != kEd25519KeyBytes) return std::string(kNoPublisherKeyText);

  bool missing = false;
  const std::optional<std::string> signature_file = read_small_file(installer + ".sig", missing);
  if (missing) return std::string(kSignatureMissingText);
  if (!signature_file) return std::string(kSignatureInvalidText);
  std::vector<std::uint8_t> signature(signature_file->begin(), signature_file->end());
  // Length tells the two forms apart: 64 bytes are taken as raw, whereas their base64 text has 88
  // characters. Text that does not decode becomes an empty vector and fails the size check below.
  if (signature.size() != kEd25519SignatureBytes) {
    signature = decode_base64(*signature_file).value_or(std::vector<std::uint8_t>{});
  }
  if (signature.size() != kEd25519SignatureBytes) return std::string(kSignatureInvalidText);

  const std::optional<Sha256Digest> digest = sha256_of_file(installer);
  if (!digest) return std::string(kSignatureInvalidText);

  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()));
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so OpenSSL wants no digest type here and takes the message in
  // one call. The message is the raw 32 digest bytes, which the signer must have signed in that
  // form. Only 1 means a match; errors can be negative, so a plain truth test would accept them.
  const bool valid = key && context &&
                     EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(context.get(), signature.data(), signature.size(), digest->data(),
                                      digest->size()) == 1;
  if (!valid) return std::string(kSignatureInvalidText);
  return std::nullopt;
}

}  // namespace kestrum
