/*
 * Signs update manifests for tests with an Ed25519 key generated in the constructor. manifest()
 * joins the base64url of the payload and the base64url of its signature with a dot, and
 * public_base64() gives the matching public key in padded standard Base64.
 */
#pragma once
// The update maker's side for tests: an Ed25519 key made here, and manifests
// ("payload.signature", both URL-safe Base64 without padding) signed with it.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace update_signing {

inline std::string base64(const unsigned char* data, std::size_t n) {
  // EVP_EncodeBlock writes four characters for every three input bytes plus a NUL, hence the +1,
  // and the resize drops that NUL: for 32 bytes, 45 are allocated and 44 kept.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

inline std::string base64url(std::string_view bytes) {
  std::string s = base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

class Key {
 public:
  Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    // A failed step throws; on success the key passes to key_, whose deleter frees it.
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  // The public half as the program stores it: standard Base64 with padding.
  std::string public_base64() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base64(raw, n);
  }

  std::string signature(std::string_view payload) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    // Ed25519 hashes internally, so no digest is named and the payload is signed in one
    // EVP_DigestSign call.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1)
      throw std::runtime_error("sign");
    return std::string(reinterpret_cast<char*>(sig), n);
  }

  std::string manifest(std::string_view payload) const {
    return base64url(payload) + "." + base64url(signature(payload));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace update_signing
