/*
 * Checks how a web certificate file is verified, saved and described. The fixture makes two P-256
 * keys, signs a certificate with the first and points path_ at a file in a scratch directory; the
 * tests join these PEM texts in good and bad ways and hand them to the Web_ and Certificate_
 * calls. The first test reads the file back after each save, so both the return value and what is
 * left on disk count.
 */
#include "web/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/scratch.h"

namespace {

std::string pem_of_key(EVP_PKEY* key, const char* passphrase = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no callback given, OpenSSL takes the last argument as the passphrase itself, ending at
  // its NUL; this makes the encrypted key of the passphrase case.
  if (passphrase)
    PEM_write_bio_PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(passphrase));
  else
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied into text before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

// A self-signed certificate of the key, in PEM.
std::string pem_of_certificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed; signing comes last because the
  // signature covers the fields set before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return text;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = EVP_EC_gen("P-256");
    other_ = EVP_EC_gen("P-256");
    ASSERT_TRUE(key_ && other_);
    cert_ = pem_of_certificate(key_);
    dir_ = Test_ScratchDir("certificate");
    path_ = dir_ + "/cert_web.pem";
  }
  void TearDown() override {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
  }
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY* other_ = nullptr;
  std::string cert_;
  std::string dir_;
  std::string path_;
};

TEST_F(CertificateTest, OnlyACertificateWithItsOwnKeyReplacesTheFile) {
  const std::string good = cert_ + pem_of_key(key_);
  const struct {
    const char* label;
    std::string data;
    int written;
  } cases[] = {
      {"certificate and key", good, 1},
      {"key first", pem_of_key(key_) + cert_, 1},
      {"certificate only", cert_, 0},
      {"key only", pem_of_key(key_), 0},
      {"another key", cert_ + pem_of_key(other_), 0},
      {"key under a passphrase", cert_ + pem_of_key(key_, "secret"), 0},
      {"text", "hello\n", 0},
      {"too large", good + std::string(kCertificateMaxSize - good.size() + 1, '\n'), 0},
  };
  for (const auto& c : cases) {
    // Each case starts from "old", so a refused one must leave exactly that text and an accepted
    // one must write its bytes unchanged.
    ASSERT_TRUE(Test_WriteFile(path_, "old"));
    EXPECT_EQ(Web_SaveCertificateTo(path_.c_str(), c.data.data(), c.data.size()), c.written) << c.label;
    EXPECT_EQ(Test_ReadFile(path_), c.written ? c.data : "old") << c.label;
  }
  // Padding up to kCertificateMaxSize passes, while the "too large" case is one byte longer and
  // fails.
  const std::string at_limit = good + std::string(kCertificateMaxSize - good.size(), '\n');
  EXPECT_EQ(Web_CheckCertificate(at_limit.data(), at_limit.size()), 1);
  EXPECT_EQ(Web_CheckCertificate(nullptr, 0), 0);
}

TEST_F(CertificateTest, ReplacedFileIsPrivateAndNoTemporaryFileStays) {
  const std::string good = cert_ + pem_of_key(key_);
  // The file starts at 0644, so mode 0600 afterwards has to come from the save.
  ASSERT_TRUE(Test_WriteFile(path_, "old"));
  ::chmod(path_.c_str(), 0644);
  ASSERT_EQ(Web_SaveCertificateTo(path_.c_str(), good.data(), good.size()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);
  // An unwritable directory keeps the old file and reports failure.
  const std::string missing = dir_ + "/missing/cert_web.pem";
  EXPECT_EQ(Web_SaveCertificateTo(missing.c_str(), good.data(), good.size()), 0);
}

}  // namespace

namespace {

TEST_F(CertificateTest, DescribesTheSubjectAndTheEndOfValidity) {
  // The length is that of the certificate alone, so the key behind it is left out: describing
  // needs no key.
  ASSERT_EQ(Certificate_ReplaceFile(path_.c_str(), (cert_ + pem_of_key(key_)).data(), cert_.size()), 1);
  std::string subject, expiry;
  ASSERT_EQ(Certificate_Describe(path_.c_str(), &subject, &expiry), 1);
  EXPECT_EQ(subject, "CN=localhost");
  EXPECT_TRUE(std::regex_match(expiry, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d UTC)"))) << expiry;
  for (const std::string& content : {std::string("not a certificate\n"), pem_of_key(key_)}) {
    // Certificate_ReplaceFile takes content that Web_SaveCertificateTo would refuse, which lets
    // the test put it in place.
    ASSERT_EQ(Certificate_ReplaceFile(path_.c_str(), content.data(), content.size()), 1);
    EXPECT_EQ(Certificate_Describe(path_.c_str(), &subject, &expiry), 0) << content;
    // Both strings still held the values read above, so a failure must empty them.
    EXPECT_EQ(subject + expiry, "");
  }
  EXPECT_EQ(Certificate_Describe((dir_ + "/missing.pem").c_str(), &subject, &expiry), 0);
}

}  // namespace
