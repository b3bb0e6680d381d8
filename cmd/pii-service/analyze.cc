#include "cmd/pii-service/analyze.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unordered_map>

namespace ostrane::piiservice {

std::string Pseudonymizer::Token(std::string_view type, std::string_view tenant,
                                 std::string_view value, int salt) const {
  // Unit separators keep ("ab","c") and ("a","bc") apart.
  std::string msg;
  msg.reserve(tenant.size() + type.size() + value.size() + 8);
  msg.append(tenant).push_back('\x1f');
  msg.append(type).push_back('\x1f');
  msg.append(value);
  if (salt > 0) {
    msg.push_back('\x1f');
    msg.append(std::to_string(salt));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[PII:";
  out.append(type).push_back(':');
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

Analysis Analyze(const Pseudonymizer& p, std::string_view text, std::string_view tenant,
                 const DetectOptions& options) {
  Analysis out;
  std::vector<Found> found = Detect(text, options);
  if (found.empty()) {
    out.anonymized.assign(text);
    return out;
  }
  // Within one answer a pseudonym stands for one value only.
  std::unordered_map<std::string, std::string_view> owner;
  out.entities.reserve(found.size());
  out.anonymized.reserve(text.size() + found.size() * 16);
  size_t copied = 0;
  for (const Found& f : found) {
    std::string_view value = text.substr(f.start, f.end - f.start);
    std::string token = p.Token(f.type, tenant, value);
    for (int salt = 1;; ++salt) {
      auto [it, fresh] = owner.emplace(token, value);
      if (fresh || it->second == value) {
        break;
      }
      token = p.Token(f.type, tenant, value, salt);
    }
    out.anonymized.append(text.substr(copied, f.start - copied));
    out.anonymized.append(token);
    copied = f.end;
    Entity& e = out.entities.emplace_back();
    e.type.assign(f.type);
    e.value.assign(value);
    e.pseudonym = std::move(token);
    e.start = static_cast<int32_t>(f.start);
    e.end = static_cast<int32_t>(f.end);
    e.confidence = f.confidence;
    e.layer.assign(f.layer);
  }
  out.anonymized.append(text.substr(copied));
  return out;
}

}  // namespace ostrane::piiservice
