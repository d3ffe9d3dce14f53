#pragma once
// The TPM 2.0 pieces shared by the TPM key store and the key service: one
// connection per call with the storage key and a salted session, and the
// templates of the keys made under it.
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/bytes.hpp"
#include "vault_core/p256.hpp"

namespace vault_native::backends::tpm {

using vault_core::Bytes;
namespace p256 = vault_core::p256;

inline constexpr std::size_t kCoordinate = 32;
// Where the owner's storage key is kept when it is made persistent.
inline constexpr TPM2_HANDLE kPersistentSrk = 0x81000001;

// A failed TPM call: what was being done, and the TSS response code.
struct TpmError {
  std::string text;
  TSS2_RC rc = 0;
};

template <class T>
using TpmResult = std::expected<T, TpmError>;

inline std::unexpected<TpmError> tpm_fail(std::string_view what, TSS2_RC rc) {
  return std::unexpected(TpmError{std::string(what) + ": " + Tss2_RC_Decode(rc), rc});
}

// A blob that was made under another TPM's storage key (or altered) fails
// the integrity check of TPM2_Load.
inline bool is_foreign_blob(TSS2_RC rc) {
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER || (rc & TPM2_RC_FMT1) == 0) return false;
  return (rc & (TPM2_RC_FMT1 | 0x3F)) == TPM2_RC_INTEGRITY;
}

template <class T>
struct EsysFreer {
  void operator()(T* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFreer<T>>;

// The storage key's template: ECC P-256, AES-128-CFB, both unique
// coordinates 32 zero bytes.
inline TPM2B_PUBLIC storage_template() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                  TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                  TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_AES;
  ecc.symmetric.keyBits.aes = 128;
  ecc.symmetric.mode.aes = TPM2_ALG_CFB;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  t.publicArea.unique.ecc.x.size = kCoordinate;
  t.publicArea.unique.ecc.y.size = kCoordinate;
  return t;
}

// A stored key: ECC P-256 that signs and does ECDH, bound to this TPM and
// its parent, usable with an (empty) authValue.
inline TPM2B_PUBLIC key_template() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                  TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                  TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_NULL;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// A 32-byte big-endian coordinate from a TPM parameter (which may be shorter).
inline std::optional<Bytes> coordinate(const TPM2B_ECC_PARAMETER& p) {
  if (p.size > kCoordinate) return std::nullopt;
  Bytes out(kCoordinate - p.size, 0);
  out.insert(out.end(), p.buffer, p.buffer + p.size);
  return out;
}

inline std::optional<Bytes> sec1_of(const TPM2B_PUBLIC& pub) {
  if (pub.publicArea.type != TPM2_ALG_ECC || pub.publicArea.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256) {
    return std::nullopt;
  }
  auto x = coordinate(pub.publicArea.unique.ecc.x);
  auto y = coordinate(pub.publicArea.unique.ecc.y);
  if (!x || !y) return std::nullopt;
  Bytes out{0x04};
  out.insert(out.end(), x->begin(), x->end());
  out.insert(out.end(), y->begin(), y->end());
  return p256::parse_public_key(out) ? std::optional<Bytes>(std::move(out)) : std::nullopt;
}

// One connection to the TPM for one call. Objects and sessions it made are
// flushed, newest first, when it closes.
class TpmConnection {
 public:
  static TpmResult<std::unique_ptr<TpmConnection>> open(const std::string& tcti) {
    std::unique_ptr<TpmConnection> c(new TpmConnection);
    if (TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &c->tcti_); rc != TSS2_RC_SUCCESS) {
      c->tcti_ = nullptr;
      return tpm_fail("the TPM did not answer", rc);
    }
    if (TSS2_RC rc = Esys_Initialize(&c->esys_, c->tcti_, nullptr); rc != TSS2_RC_SUCCESS) {
      c->esys_ = nullptr;
      return tpm_fail("the TPM did not answer", rc);
    }
    return c;
  }

  ~TpmConnection() {
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) (void)Esys_FlushContext(esys_, *it);
    if (esys_) Esys_Finalize(&esys_);
    if (tcti_) Tss2_TctiLdr_Finalize(&tcti_);
  }
  TpmConnection(const TpmConnection&) = delete;
  TpmConnection& operator=(const TpmConnection&) = delete;

  ESYS_CONTEXT* esys() { return esys_; }

  // The storage key, and a session salted with it for the commands that
  // follow. With `persistent`, the owner's persistent storage key at
  // kPersistentSrk is used where it is a storage key (and, with `noda_only`,
  // exempt from dictionary-attack lockout); else one is made from the
  // template.
  TpmResult<void> start(bool persistent = false, bool noda_only = false) {
    if (persistent && use_persistent(noda_only)) return start_session();
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC tmpl = storage_template();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    TSS2_RC rc = Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                    &sensitive, &tmpl, &outside, &pcrs, &primary, nullptr, nullptr, nullptr,
                                    nullptr);
    if (rc != TSS2_RC_SUCCESS) return tpm_fail("the TPM could not make its storage key", rc);
    loaded_.push_back(primary);
    primary_ = primary;
    return start_session();
  }

  // Whether the storage key in use is the persistent one.
  bool persistent() const { return persistent_; }

  ESYS_TR primary() const { return primary_; }

  // The session for the next command: parameters encrypted in the
  // directions the command allows.
  ESYS_TR session(bool encrypt_command, bool encrypt_response) {
    TPMA_SESSION flags = TPMA_SESSION_CONTINUESESSION;
    if (encrypt_command) flags |= TPMA_SESSION_DECRYPT;
    if (encrypt_response) flags |= TPMA_SESSION_ENCRYPT;
    (void)Esys_TRSess_SetAttributes(esys_, session_, flags, 0xff);
    return session_;
  }

  TpmResult<ESYS_TR> load(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
    ESYS_TR key = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(esys_, primary_, session(true, true), ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &key);
    if (rc != TSS2_RC_SUCCESS) return tpm_fail("the TPM could not load the key", rc);
    loaded_.push_back(key);
    return key;
  }

 private:
  TpmConnection() = default;

  bool use_persistent(bool noda_only) {
    ESYS_TR handle = ESYS_TR_NONE;
    if (Esys_TR_FromTPMPublic(esys_, kPersistentSrk, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle) !=
        TSS2_RC_SUCCESS) {
      return false;
    }
    TPM2B_PUBLIC* raw = nullptr;
    const TSS2_RC rc = Esys_ReadPublic(esys_, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &raw, nullptr,
                                       nullptr);
    EsysPtr<TPM2B_PUBLIC> pub(raw);
    const TPMA_OBJECT storage = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    const TPMA_OBJECT wanted = noda_only ? storage | TPMA_OBJECT_NODA : storage;
    if (rc != TSS2_RC_SUCCESS || (pub->publicArea.objectAttributes & wanted) != wanted) {
      (void)Esys_TR_Close(esys_, &handle);
      return false;
    }
    primary_ = handle;
    persistent_ = true;
    return true;
  }

  TpmResult<void> start_session() {
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_AES;
    symmetric.keyBits.aes = 128;
    symmetric.mode.aes = TPM2_ALG_CFB;
    ESYS_TR session = ESYS_TR_NONE;
    TSS2_RC rc = Esys_StartAuthSession(esys_, primary_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                               TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session);
    if (rc != TSS2_RC_SUCCESS) return tpm_fail("the TPM could not start a session", rc);
    loaded_.push_back(session);
    session_ = session;
    return {};
  }

  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR primary_ = ESYS_TR_NONE;
  ESYS_TR session_ = ESYS_TR_NONE;
  bool persistent_ = false;
  std::vector<ESYS_TR> loaded_;
};

// A connection with the storage key and session in place.
inline TpmResult<std::unique_ptr<TpmConnection>> connect(const std::string& tcti) {
  auto c = TpmConnection::open(tcti);
  if (!c) return std::unexpected(c.error());
  if (auto started = (*c)->start(); !started) return std::unexpected(started.error());
  return c;
}

struct Blob {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

}  // namespace vault_native::backends::tpm
