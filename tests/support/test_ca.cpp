/*
 * Builds a two-certificate chain with OpenSSL and keeps it on disk for the life of the process. On
 * first use test_ca makes the CA key and certificate, signs a server certificate with them, and
 * writes three PEM files into a static temporary folder. A failed check throws, so a caller never
 * gets a partly written set.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.h"

namespace nuvra::test {

namespace {

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  check(bool(k), "key generation");
  return k;
}

// The context tells OpenSSL where computed values come from: "hash" is taken from the key of cert,
// so that must be set already, and "keyid" from the issuer's subject key identifier, so the CA
// must carry one.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  Cert c(X509_new());
  check(bool(c), "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 DER bytes; a first byte of 0xff becomes 0x7f,
  // where otherwise a leading zero byte would be added.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nuvra tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, which is why its subject is filled in first.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c.get(), c.get(), NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c.get(), issuer, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_ext(c.get(), issuer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field above. X509_sign returns the
  // signature's length, or 0 on failure.
  check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return c;
}

// Writes the certificate when cert is given, otherwise the key, unencrypted because no cipher is
// passed.
void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "wb");
  check(f != nullptr, "writing PEM");
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "writing PEM");
}

}  // namespace

const TestCa& test_ca() {
  // Declared before ca so that the folder exists when the files are written; it is removed at
  // process exit.
  static TempDir dir("nuvra-test-ca");
  static const TestCa ca = [] {
    Key ca_key = make_key();
    Cert ca_cert = make_cert(ca_key.get(), "Nuvra Test CA", nullptr, nullptr);
    Key leaf_key = make_key();
    Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get());
    TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem(out.ca_file, ca_cert.get(), nullptr);
    write_pem(out.cert_file, leaf.get(), nullptr);
    write_pem(out.key_file, nullptr, leaf_key.get());
    return out;
  }();
  return ca;
}

std::map<std::string, std::string> trust_test_ca_env() { return {{"SSL_CERT_FILE", test_ca().ca_file.string()}}; }

}  // namespace nuvra::test
