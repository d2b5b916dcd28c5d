// SHA-256 and SHA-512 digests in lower-case hexadecimal, through OpenSSL's EVP
// interface.
#ifndef RUVD_DIGEST_H_
#define RUVD_DIGEST_H_

#include <string>
#include <string_view>

// A digest being computed over pieces fed one after another.
struct Digest {
  // "sha256" or "sha512"; any other type leaves ok() false.
  explicit Digest(const std::string& htype);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  void update(std::string_view data);
  void update(const void* data, size_t size);
  // The digest of everything fed, two hex digits per byte; "" on failure.
  std::string hex();

 private:
  void* ctx_ = nullptr;
};

// The digest of `data` ("" for an unknown type).
std::string hex_digest(const std::string& htype, std::string_view data);

// Whether two digest texts are the same, upper and lower case alike.
bool same_digest(std::string_view a, std::string_view b);

#endif  // RUVD_DIGEST_H_
