// The web server's certificate file: an uploaded PEM file replaces it only
// when libcrypto reads a certificate and the private key that belongs to it
// from the upload. The file is replaced atomically (a new file beside it,
// mode 0600, renamed over it), so a failed or partial write leaves the
// working certificate in place.
#pragma once

#include <cstddef>

struct FormField;

// Largest certificate file taken, in bytes.
inline constexpr std::size_t kCertificateMaxSize = 20000;

// 1 when data holds a PEM certificate and a PEM private key (unencrypted)
// that matches it, within kCertificateMaxSize bytes; else 0.
int Web_CheckCertificate(const char* data, std::size_t size);

// Checks the data and replaces the file at path with it. 1 when written,
// 0 when refused or not writable (the old file then stays).
int Web_SaveCertificateTo(const char* path, const char* data, std::size_t size);

// The upload of the web settings page (a multipart file field, content from
// value to value_end inclusive) into "<install>/httpd/cert_web.pem".
int Web_SaveCertificate(const FormField& field);
