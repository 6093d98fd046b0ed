// GnuTLS set-up for QUIC with the libp2p TLS handshake: TLS 1.3 only, ALPN
// "libp2p", no SNI, a client certificate required by servers, and the
// peer's certificate checked by verify_certificate() (plus the caller's own
// check, used by dialers to match the expected peer id).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <memory>
#include <optional>

#include "netstack/transport/quic/quic_error.h"
#include "netstack/transport/quic/quic_tls_certificate.h"

namespace netstack::quic {

inline constexpr std::string_view kAlpn = "libp2p";

// Credentials shared by every connection of one endpoint: our certificate and
// the priority settings. Immutable once made; owned through shared_ptr.
class TlsContext {
 public:
  static Result<std::shared_ptr<const TlsContext>> make(const IdentityKey& host);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::optional<LocalCertificate> certificate_;
};

// Returns whether the verified peer is acceptable (dialers compare peer ids).
using PeerCheck = std::function<bool(const PublicKey&)>;

// One TLS session of one QUIC connection. GnuTLS's session pointer refers to
// conn_ref_, so ngtcp2's crypto helper finds the connection; the object must
// not move while the session lives (it is only handled by unique_ptr).
class TlsSession {
 public:
  enum class Role { client, server };
  static Result<std::unique_ptr<TlsSession>> make(Role role, std::shared_ptr<const TlsContext> context,
                                                  ngtcp2_crypto_get_conn get_conn, void* conn_user_data,
                                                  PeerCheck check);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t native() const { return session_; }
  // The verified peer, once its certificate has been checked.
  const std::optional<PublicKey>& peer() const { return peer_; }
  // Why verification refused the peer, if it did.
  std::optional<boost::system::error_code> failure() const { return failure_; }
  // True when ALPN settled on "libp2p".
  bool alpn_ok() const;
  // The pointer given to make() (the owning connection).
  void* conn_user_data() const { return conn_ref_.ref.user_data; }

  // GnuTLS certificate verify callback (installed on the credentials).
  static int verify(gnutls_session_t session);

 private:
  TlsSession() = default;

  struct ConnRef {
    ngtcp2_crypto_conn_ref ref;  // first: ngtcp2 reads the session pointer as this
    TlsSession* self;
  };
  ConnRef conn_ref_{};
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<const TlsContext> context_;
  PeerCheck check_;
  std::optional<PublicKey> peer_;
  std::optional<boost::system::error_code> failure_;
};

}  // namespace netstack::quic
