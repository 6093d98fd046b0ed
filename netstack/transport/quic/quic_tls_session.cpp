/*
 * Sets up GnuTLS for QUIC handshakes in which both sides prove a host key. One context holds the
 * certificate, credentials and priorities, and each session keeps a shared reference to it. During
 * the handshake GnuTLS calls the static verify callback, which finds its session through the
 * stored session pointer and records either the peer's key or the reason for refusal. Callers read
 * those results afterwards.
 */
#include "netstack/transport/quic/quic_tls_session.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

namespace netstack::quic {
namespace {

// TLS 1.3 only; QUIC has no use for the middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

// Each handle is stored in the context as soon as it is allocated, so a failure at any later step
// lets the destructor release what exists so far.
Result<std::shared_ptr<const TlsContext>> TlsContext::make(const IdentityKey& host) {
  auto cert = LocalCertificate::make(host);
  if (!cert) return cert.error();
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  // The certificate moves into the context before its handles are borrowed, so that they belong to
  // an object living as long as the credentials.
  ctx->certificate_.emplace(std::move(*cert));
  if (gnutls_certificate_allocate_credentials(&ctx->credentials_) < 0) return Error::tls_setup;
  auto* crt = static_cast<gnutls_x509_crt_t>(ctx->certificate_->gnutls_certificate());
  auto* key = static_cast<gnutls_x509_privkey_t>(ctx->certificate_->gnutls_private_key());
  if (gnutls_certificate_set_x509_key(ctx->credentials_, &crt, 1, key) < 0) return Error::tls_setup;
  gnutls_certificate_set_verify_function(ctx->credentials_, &TlsSession::verify);
  if (gnutls_priority_init2(&ctx->priority_, kPriority, nullptr, 0) < 0) return Error::tls_setup;
  return std::shared_ptr<const TlsContext>(std::move(ctx));
}

TlsContext::~TlsContext() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (priority_) gnutls_priority_deinit(priority_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::make(Role role, std::shared_ptr<const TlsContext> context,
                                                     ngtcp2_crypto_get_conn get_conn,
                                                     void* conn_user_data, PeerCheck check) {
  std::unique_ptr<TlsSession> s(new TlsSession());
  s->context_ = std::move(context);
  s->check_ = std::move(check);
  // The connection reference is filled before the session is created, and GnuTLS is later given
  // its address. That address stays valid because the session object lives on the heap and isn't
  // moved.
  s->conn_ref_.ref.get_conn = get_conn;
  s->conn_ref_.ref.user_data = conn_user_data;
  s->conn_ref_.self = s.get();
  const unsigned flags = (role == Role::client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&s->session_, flags) < 0) return Error::tls_setup;
  const int configured = role == Role::client ? ngtcp2_crypto_gnutls_configure_client_session(s->session_)
                                              : ngtcp2_crypto_gnutls_configure_server_session(s->session_);
  if (configured != 0) return Error::tls_setup;
  gnutls_session_set_ptr(s->session_, &s->conn_ref_);
  if (gnutls_priority_set(s->session_, s->context_->priority()) < 0 ||
      gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->context_->credentials()) < 0) {
    return Error::tls_setup;
  }
  // Servers don't ask for a client certificate by default. Without this request a dialer could
  // connect without proving who it is.
  if (role == Role::server) gnutls_certificate_server_set_request(s->session_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // The mandatory flag makes the handshake fail when the peer shares no protocol with us, instead
  // of carrying on without one.
  if (gnutls_alpn_set_protocols(s->session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0) return Error::tls_setup;
  return s;
}

TlsSession::~TlsSession() {
  // Runs before the members are destroyed, so the session goes away while context_ still keeps
  // alive the credentials it points to.
  if (session_) gnutls_deinit(session_);
}

bool TlsSession::alpn_ok() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) < 0) return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == kAlpn;
}

// A nonzero return aborts the handshake. The reason is stored in failure_ first, since GnuTLS
// itself passes on only a generic error.
int TlsSession::verify(gnutls_session_t session) {
  auto* ref = static_cast<ConnRef*>(gnutls_session_get_ptr(session));
  TlsSession* self = ref->self;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  // The certificate is self-signed, so a chain has no meaning here: exactly one certificate is
  // accepted.
  if (!chain || count != 1) {
    self->failure_ = make_error_code(Error::bad_certificate);
    return -1;
  }
  auto peer = verify_certificate(std::span<const std::uint8_t>(chain[0].data, chain[0].size));
  if (!peer) {
    self->failure_ = peer.error();
    return -1;
  }
  // The caller's check runs only on a key already proven by the certificate, and peer_ stays empty
  // unless it passes. An empty check accepts any verified host.
  if (self->check_ && !self->check_(*peer)) {
    self->failure_ = netstack::Error::peer_id_mismatch;
    return -1;
  }
  self->peer_ = std::move(*peer);
  return 0;
}

}  // namespace netstack::quic
