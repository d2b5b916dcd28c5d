/*
 * Hashes bytes through an OpenSSL context that the constructor sets up, update feeds and hex
 * finishes. A null context stands for an unknown type or a failed setup; update then does nothing
 * and hex returns an empty string.
 */
#include "digest.h"

#include <openssl/evp.h>

#include "text.h"

Digest::Digest(const std::string& htype) {
  const EVP_MD* md = htype == "sha256" ? EVP_sha256() : htype == "sha512" ? EVP_sha512() : nullptr;
  if (!md) return;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, md, nullptr) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
  }
  ctx_ = c;
}

Digest::~Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Digest::update(const void* data, size_t size) {
  if (ctx_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

void Digest::update(std::string_view data) { update(data.data(), data.size()); }

std::string Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizing ends the context, so hex is called once, after the last update.
  if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3a gives '3', then 'a'.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

std::string hex_digest(const std::string& htype, std::string_view data) {
  Digest d(htype);
  d.update(data);
  return d.hex();
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(std::string(a)) == lower_ascii(std::string(b));
}
