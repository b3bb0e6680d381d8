/*
 * Builds the audit entry for one chat request and hands it to the audit logger.
 * Handler::fireAuditEntry drives the work: it copies the request's facts, hashes the prompt, and
 * takes provider, tokens and cost from the response or, without one, estimates them from the
 * request. A flag lookup may then set the cost to zero, and the prompt text is added only in
 * encrypted form. The helpers above it work from their arguments and fixed tables; the one thing
 * they reuse between calls is a hashing context per thread.
 */
#include "internal/proxy/audit.h"

#include <openssl/evp.h>

#include <initializer_list>

#include "internal/apierror/errors.h"
#include "internal/auditlog/auditlog.h"
#include "internal/billing/billing.h"
#include "internal/crypto/aes.h"
#include "internal/flags/flags.h"
#include "internal/proxy/handler.h"

namespace ostrane::proxy {

namespace log = platform::log;

namespace {

// Both views point at string literals, so the view inferProvider returns stays valid for the life
// of the program.
struct Prefix {
  std::string_view prefix;
  std::string_view provider;
};

// Checked in order; the first prefix that matches wins.
constexpr Prefix kInference[] = {
    {"gpt-", "openai"},       {"o1-", "openai"},       {"o3-", "openai"},
    {"claude-", "anthropic"}, {"mistral-", "mistral"}, {"mixtral-", "mistral"},
    {"llama", "ollama"},      {"phi", "ollama"},       {"qwen", "ollama"},
};

}  // namespace

namespace {

// SHA-256 over several pieces as one text, in lower-case hex. The digest
// context is kept per thread: a request pays for hashing, not for setting up.
std::string sha256hexOf(std::initializer_list<std::string_view> pieces,
                        const provider::ChatResponse* resp = nullptr) {
  // Fetched once for the process and shared by all threads, which spares each digest an algorithm
  // lookup. It is never freed.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Ctx {
    ~Ctx() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  };
  thread_local Ctx tc;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Initialising again clears what the previous digest on this thread left in the context.
  EVP_DigestInit_ex2(tc.ctx, sha256, nullptr);
  for (std::string_view p : pieces) {
    EVP_DigestUpdate(tc.ctx, p.data(), p.size());
  }
  // SHA-256 depends on the byte sequence and not on how it is split, so feeding the choices one by
  // one equals hashing responseContent(*resp).
  if (resp != nullptr) {
    for (const provider::Choice& c : resp->Choices) {
      EVP_DigestUpdate(tc.ctx, c.Message.Content.data(), c.Message.Content.size());
    }
  }
  EVP_DigestFinal_ex(tc.ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0xba becomes 'b' then 'a'. The 32 bytes of SHA-256 give 64
    // characters.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256hex(std::string_view text) { return sha256hexOf({text}); }

int64_t estimateTokens(const provider::ChatRequest& req) {
  int64_t total = 0;
  for (const provider::Message& m : req.Messages) {
    // Dividing inside the loop matters: two messages of 3 bytes count as 0, while dividing their
    // sum would give 1.
    total += static_cast<int64_t>(m.Content.size() / 4);
  }
  return total;
}

std::string responseContent(const provider::ChatResponse& resp) {
  size_t n = 0;
  for (const provider::Choice& c : resp.Choices) {
    n += c.Message.Content.size();
  }
  std::string out;
  out.reserve(n);
  for (const provider::Choice& c : resp.Choices) {
    out += c.Message.Content;
  }
  return out;
}

std::string errorType(const Error& err) {
  if (const apierror::APIError* api = apierror::AsAPIError(err)) {
    return api->Type;
  }
  return "upstream_error";
}

std::string_view inferProvider(std::string_view model) {
  for (const Prefix& p : kInference) {
    // The comparison is case-sensitive and includes the hyphen where the table has one, so
    // "GPT-4o" and a bare "o1" reach the default below.
    if (model.starts_with(p.prefix)) {
      return p.provider;
    }
  }
  return "openai";
}

std::string_view SensitivityName(routing::Sensitivity s) {
  const int level = static_cast<int>(s);
  // Tested before routing::String is called, so that function only ever sees levels 0 to 4.
  if (level < 0 || level > 4) {
    return "unknown";
  }
  return routing::String(s);
}

// A coroutine does not copy what its reference and view parameters point at. The caller must keep
// the facts, request, response, prompts and error alive until this task has finished. A null resp
// means there is no answer to record.
Task<void> Handler::fireAuditEntry(const RequestFacts& facts, const ChatRequest& req,
                                   const ChatResponse* resp, std::string_view originalPrompt,
                                   std::string_view promptForAudit, int64_t latencyMs,
                                   const Error& err) {
  if (!auditLogger_) {
    co_return;
  }
  auditlog::AuditEntry e;
  e.Status = "ok";
  e.RequestID = facts.RequestID;
  e.TenantID = facts.TenantID;
  e.UserID = facts.UserID;
  e.Department = facts.Department;
  e.UserRole = facts.UserRole;
  e.Timestamp = facts.StartTime;
  e.ModelRequested = req.Model;
  // Holds for failures and streams; a response replaces it with the model that answered.
  e.ModelUsed = req.Model;
  e.PromptHash = sha256hex(originalPrompt);
  e.SensitivityLevel = SensitivityName(facts.Sensitivity);
  e.LatencyMs = latencyMs;
  e.PIIEntityCount = facts.PIIEntityCount;
  e.Stream = req.Stream;

  if (!err.ok()) {
    e.Status = "error";
    e.ErrorType = errorType(err);
  }
  if (resp != nullptr) {
    // Model, provider and token total must be filled in before CostUSD reads them below.
    e.ModelUsed = resp->Model;
    e.Provider = resp->Provider;
    // The hash of responseContent, without building the concatenation.
    e.ResponseHash = sha256hexOf({}, resp);
    e.TokenInput = resp->Usage.PromptTokens;
    e.TokenOutput = resp->Usage.CompletionTokens;
    e.TokenTotal = resp->Usage.TotalTokens;
    e.CostUSD = billing::CostUSD(e.Provider, e.ModelUsed, e.TokenTotal);
  } else {
    // No answer to read (failure, or any stream): estimate from the request.
    e.Provider = inferProvider(req.Model);
    // Only the total is estimated; the input and output counts keep their defaults.
    e.TokenTotal = estimateTokens(req);
    e.CostUSD = billing::CostUSD(e.Provider, req.Model, e.TokenTotal);
  }

  // Billing is off unless the tenant's flag says otherwise; a failed lookup
  // keeps the computed cost.
  if (flagStore_ && !e.TenantID.empty()) {
    Context ctx;  // no deadline, no link to the client's request
    Result<bool> billing =
        co_await flagStore_->IsEnabled(ctx, e.TenantID, std::string(flags::kBillingEnabled));
    // Only a successful lookup that answers false clears the cost.
    if (billing.ok() && !*billing) {
      e.CostUSD = 0;
    }
  }

  // Without an encryptor no prompt text is stored at all.
  if (encryptor_ && !promptForAudit.empty()) {
    // If encryption fails, the entry is still logged, with its prompt hash but without the prompt
    // text.
    Result<std::string> sealed = encryptor_->Encrypt(promptForAudit);
    if (sealed.ok()) {
      e.PromptAnonymized = std::move(*sealed);
    } else {
      logger_.Warn("audit log: failed to encrypt prompt", {log::Err(sealed.error())});
    }
  }

  auditLogger_->Log(std::move(e));
}

}  // namespace ostrane::proxy
