// The web server's certificate file: an uploaded PEM file is taken only
// when libcrypto reads a certificate and the private key that belongs to it
// from the upload (the web settings form checks before it stores). The file
// is replaced atomically (a new file beside it, mode 0600, renamed over it),
// so a failed or partial write leaves the working certificate in place.
#pragma once

#include <cstddef>
#include <string>

// Largest certificate file taken, in bytes.
inline constexpr std::size_t kCertificateMaxSize = 20000;

// 1 when data holds a PEM certificate and a PEM private key (unencrypted)
// that matches it, within kCertificateMaxSize bytes; else 0.
int Web_CheckCertificate(const char* data, std::size_t size);

// Replaces the file at path with the data: written to a new file beside it
// (mode 0600), flushed and renamed over it. 1 when replaced, 0 otherwise
// (the old file then stays as it was). The content is not looked at.
int Certificate_ReplaceFile(const char* path, const char* data, std::size_t size);

// Web_CheckCertificate, then Certificate_ReplaceFile. 1 when written, 0 when
// refused or not writable.
int Web_SaveCertificateTo(const char* path, const char* data, std::size_t size);

// The subject (as "CN=name,O=...") and the end of validity (UTC, as
// "MM/DD/YYYY HH:MM:SS UTC") of the first certificate in the PEM file at
// path. 1 when read; 0 when the file is missing or holds no certificate
// (the texts are then empty).
int Certificate_Describe(const char* path, std::string* subject, std::string* expiry);
