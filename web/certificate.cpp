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
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>


namespace {

// A key under a passphrase is refused: the agent has no one to ask, and the
// default callback would wait for one on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // A signal before any byte was written is no failure: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int Web_CheckCertificate(const char* data, std::size_t size) {
  // The limit also keeps the size within the int that BIO_new_mem_buf takes.
  if (!data || size == 0 || size > kCertificateMaxSize) return 0;
  // Each reader gets its own view of the same bytes from the start, so the key may stand before or
  // after the certificate.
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
  // The new file lies in the same directory, hence the same file system, which rename needs to
  // swap it in one step.
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  // The data is flushed to disk before the rename, so a crash can't leave the name pointing at an
  // empty or partial file.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, data, size) && ::fsync(fd) == 0;
  // The close stands first in the expression so that the descriptor is released even after an
  // earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok ? 1 : 0;
}

int Web_SaveCertificateTo(const char* path, const char* data, std::size_t size) {
  return Web_CheckCertificate(data, size) ? Certificate_ReplaceFile(path, data, size) : 0;
}

int Certificate_Describe(const char* path, std::string* subject, std::string* expiry) {
  // Cleared first so that every early return leaves both texts empty.
  subject->clear();
  expiry->clear();
  BIO* file = path ? BIO_new_file(path, "r") : nullptr;
  if (!file) return 0;
  X509* cert = PEM_read_bio_X509(file, nullptr, no_passphrase, nullptr);
  BIO_free(file);
  ERR_clear_error();
  if (!cert) return 0;
  if (BIO* text = BIO_new(BIO_s_mem())) {
    if (X509_NAME_print_ex(text, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(text, &data);
      if (data && size > 0) subject->assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(text);
  }
  struct tm end {};
  // A date that can't be converted leaves expiry empty while the result is still 1.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) == 1) {
    char text[40];
    // tm counts months from 0 and years from 1900: month 0 and year 130 print as 01 and 2030.
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d UTC", end.tm_mon + 1, end.tm_mday,
                  end.tm_year + 1900, end.tm_hour, end.tm_min, end.tm_sec);
    expiry->assign(text);
  }
  X509_free(cert);
  return 1;
}
