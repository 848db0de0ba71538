// OpenSSL 3 behind the web server's non-blocking TLS steps.
#include "web/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

TlsStatus classify(SSL* ssl, int result) {
  int error = SSL_get_error(ssl, result);
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return TlsStatus::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStatus::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsStatus::kClosed;
    default:
      return TlsStatus::kFailed;
  }
}

}  // namespace

void Tls_Init() { OPENSSL_init_ssl(0, nullptr); }

SSL_CTX* Tls_CreateContext(const char* pem_path, TlsLog log) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // TLS 1.2 only with ephemeral elliptic-curve key exchange (forward
  // secrecy) and AEAD ciphers: no static RSA, no finite-field DH, no CBC.
  // The TLS 1.3 suites are OpenSSL's defaults, all ephemeral and AEAD.
  SSL_CTX_set_cipher_list(context, kTlsCipherList);
  // The send step keeps its unsent bytes and may retry from a moved buffer.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Clients resume their sessions (a TLS 1.2 session ID from the server's
  // cache, or a TLS 1.3 ticket) instead of a full handshake per connection.
  static const unsigned char kSessionContext[] = "halvex-web";
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  if (SSL_CTX_use_certificate_chain_file(context, pem_path) != 1) {
    if (log) log("SSL: Failed to load cert file.");
  } else if (SSL_CTX_use_PrivateKey_file(context, pem_path, SSL_FILETYPE_PEM) != 1) {
    if (log) log("SSL: Failed to load key file.");
  }
  ERR_clear_error();
  return context;
}

void Tls_FreeContext(SSL_CTX* context) { SSL_CTX_free(context); }

SSL* Tls_NewSession(SSL_CTX* context, int socket) {
  if (!context) return nullptr;
  SSL* ssl = SSL_new(context);
  if (!ssl) return nullptr;
  if (SSL_set_fd(ssl, socket) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

TlsStatus Tls_Handshake(SSL* ssl) {
  ERR_clear_error();
  int result = SSL_accept(ssl);
  if (result == 1) return TlsStatus::kDone;
  TlsStatus status = classify(ssl, result);
  return status == TlsStatus::kClosed ? TlsStatus::kFailed : status;
}

TlsStatus Tls_Read(SSL* ssl, void* data, std::size_t size, std::size_t* moved) {
  ERR_clear_error();
  *moved = 0;
  if (SSL_read_ex(ssl, data, size, moved) == 1) return TlsStatus::kDone;
  return classify(ssl, 0);
}

TlsStatus Tls_Write(SSL* ssl, const void* data, std::size_t size, std::size_t* moved) {
  ERR_clear_error();
  *moved = 0;
  if (SSL_write_ex(ssl, data, size, moved) == 1) return TlsStatus::kDone;
  return classify(ssl, 0);
}

bool Tls_HasPending(SSL* ssl) { return ssl && SSL_has_pending(ssl) == 1; }

void Tls_FreeSession(SSL* ssl) { SSL_free(ssl); }

void Tls_Shutdown(SSL* ssl) {
  if (!ssl || !SSL_is_init_finished(ssl)) return;
  ERR_clear_error();
  SSL_shutdown(ssl);
  ERR_clear_error();
}
