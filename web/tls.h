// The web server's TLS layer over OpenSSL 3: the one server context (any
// version from TLS 1.2 up, certificate and key from one PEM file) and the
// non-blocking steps of a connection (handshake, read, write), each of which
// says which direction it waits for instead of blocking.
#pragma once

#include <cstddef>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// Initialises the library (once per process).
void Tls_Init();

// Where the context's failures are recorded ("SSL: Failed to load cert
// file." and the like); null prints nothing.
using TlsLog = void (*)(const char* text);

// The TLS 1.2 cipher suites the server offers: ECDHE key exchange with an
// AEAD cipher (AES-GCM, ChaCha20-Poly1305) only; no CBC suite.
inline constexpr char kTlsCipherList[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!PSK";

// A server context with TLS 1.2 as its lowest version, kTlsCipherList for
// TLS 1.2, loaded from the PEM
// file (certificate chain, then the private key from the same file). A file
// that cannot be loaded is recorded and the context kept: its handshakes then
// fail. Null only when OpenSSL cannot make a context.
SSL_CTX* Tls_CreateContext(const char* pem_path, TlsLog log);

void Tls_FreeContext(SSL_CTX* context);

// Outcome of a non-blocking TLS step.
enum class TlsStatus {
  kDone,       // the step made progress (for read and write: bytes moved)
  kWantRead,   // try again when the socket is readable
  kWantWrite,  // try again when the socket is writable
  kClosed,     // the peer ended the connection
  kFailed,     // a protocol or socket error: close the connection
};

// A TLS session over the (non-blocking) socket; null on failure.
SSL* Tls_NewSession(SSL_CTX* context, int socket);

// Advances the server handshake; kDone once it is complete.
TlsStatus Tls_Handshake(SSL* ssl);

// Reads up to `size` bytes; `*moved` holds the count on kDone.
TlsStatus Tls_Read(SSL* ssl, void* data, std::size_t size, std::size_t* moved);

// Writes up to `size` bytes (a partial write is progress); `*moved` holds
// the count on kDone. A retry after kWant* must pass the same bytes.
TlsStatus Tls_Write(SSL* ssl, const void* data, std::size_t size, std::size_t* moved);

// True when decrypted bytes wait inside the session (the socket may then be
// quiet although a read would return data).
bool Tls_HasPending(SSL* ssl);

// Frees the session without a close-notify.
void Tls_FreeSession(SSL* ssl);

// Sends the close_notify alert without waiting for the peer's (never
// blocks): a session ended this way stays in the cache and the client may
// resume it on its next connection.
void Tls_Shutdown(SSL* ssl);
