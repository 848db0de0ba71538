// Checking and storing an uploaded server certificate.
#include "web/certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>


namespace {

// A key under a passphrase is refused: the agent has no one to ask, and the
// default callback would wait for one on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int Web_CheckCertificate(const char* data, std::size_t size) {
  if (!data || size == 0 || size > kCertificateMaxSize) return 0;
  BIO* cert_bio = BIO_new_mem_buf(data, static_cast<int>(size));
  BIO* key_bio = BIO_new_mem_buf(data, static_cast<int>(size));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, no_passphrase, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, no_passphrase, nullptr) : nullptr;
  const int ok = cert && key && X509_check_private_key(cert, key) == 1 ? 1 : 0;
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(key_bio);
  BIO_free(cert_bio);
  // Leave no parse failure behind for the TLS code to report as its own.
  ERR_clear_error();
  return ok;
}

int Certificate_ReplaceFile(const char* path, const char* data, std::size_t size) {
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, data, size) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok ? 1 : 0;
}

int Web_SaveCertificateTo(const char* path, const char* data, std::size_t size) {
  return Web_CheckCertificate(data, size) ? Certificate_ReplaceFile(path, data, size) : 0;
}
