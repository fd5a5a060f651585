#include "Platform/Runtime/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Platform/FileUtil.h"

namespace murmory::platform {

namespace {

EVP_MD_CTX* newContext(const EVP_MD* md) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
    EVP_MD_CTX_free(context);
    throw std::runtime_error("The digest could not be started.");
  }
  return context;
}

std::string toHex(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0xf]);
  }
  return text;
}

// Calls `consume` with the file's pieces in order.
template <class Consume>
void readInPieces(const std::filesystem::path& file, Consume consume) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    throw FileError(error == ENOENT ? FileErrorCode::notFound : FileErrorCode::io,
                    "The file could not be opened for hashing.", error);
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw FileError(FileErrorCode::io, "The file could not be read for hashing.", error);
    }
    if (n == 0) break;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

Sha256::Sha256() : context_(newContext(EVP_sha256())) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Sha256 Sha256::copy() const {
  Sha256 twin;
  if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(twin.context_), static_cast<const EVP_MD_CTX*>(context_)) != 1) {
    throw std::runtime_error("The digest could not be copied.");
  }
  return twin;
}

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("The digest could not be updated.");
  }
}

void Sha256::updateWithFile(const std::filesystem::path& file) {
  readInPieces(file, [&](std::string_view piece) { update(piece); });
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("The digest could not be finished.");
  }
  return digest;
}

std::string Sha256::finishHex() {
  auto digest = finish();
  return toHex(digest.data(), digest.size());
}

std::string Sha256::hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finishHex();
}

std::string Sha256::hexOfFile(const std::filesystem::path& file) {
  Sha256 hasher;
  hasher.updateWithFile(file);
  return hasher.finishHex();
}

std::string gitBlobIdOfFile(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    throw FileError(ec == std::errc::no_such_file_or_directory ? FileErrorCode::notFound : FileErrorCode::io,
                    "The file could not be opened for hashing.", ec.value());
  }
  EVP_MD_CTX* context = newContext(EVP_sha1());
  std::string header = "blob " + std::to_string(size);
  header.push_back('\0');
  bool ok = EVP_DigestUpdate(context, header.data(), header.size()) == 1;
  try {
    readInPieces(file, [&](std::string_view piece) {
      ok = ok && EVP_DigestUpdate(context, piece.data(), piece.size()) == 1;
    });
  } catch (...) {
    EVP_MD_CTX_free(context);
    throw;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) throw std::runtime_error("The digest could not be finished.");
  return toHex(digest, length);
}

bool isLowerHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace murmory::platform
