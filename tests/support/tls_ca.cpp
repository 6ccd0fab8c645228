/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files. The
 * constructor puts a self-signed CA pair on disk, Issue signs a server certificate with that pair,
 * and SelfSigned makes one without a CA; all three go through NewKey, MakeCert and WritePem. The
 * object holds only paths, and Issue reads the CA files again on each call, so they must stay in
 * place while it is in use.
 */
#include "tests/support/tls_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("tls_ca: ") + what + " failed");
}

KeyPtr NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Check(key != nullptr, "EC key generation");
    return key;
}

// Takes the value in OpenSSL's config-file syntax. The context names both certificates because
// "hash" and "keyid" are computed from them.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "certificate extension");
    Check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuer_key; issuer null means self-signed.
CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                 bool is_ca, const TlsCertOptions& opt) {
    CertPtr cert(X509_new(), X509_free);
    Check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    Check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // Keeps the DER integer within eight bytes: a set top bit would need a leading zero byte to
    // stay positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    Check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())), "serial number");
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), opt.not_before_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), opt.not_after_days * 86400L);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate takes its issuer name from its own subject, so the subject must be
    // filled in before this point.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    X509_set_pubkey(cert.get(), key);
    if (is_ca) {
        AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        std::string san;
        if (!opt.ip.empty()) san = "IP:" + opt.ip;
        if (!opt.dns.empty()) san += (san.empty() ? "DNS:" : ",DNS:") + opt.dns;
        if (!san.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Hashes the certificate's public key, so X509_set_pubkey must have run. The CA gets this
    // identifier too, and "keyid:always" below needs it there.
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // The signature covers all the fields above, so it comes last. X509_sign returns the
    // signature's size, hence > 0.
    Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void WritePem(const TlsCert& out, X509* cert, EVP_PKEY* key) {
    FILE* f = fopen(out.cert.c_str(), "w");
    Check(f != nullptr, "opening the certificate file");
    bool ok = PEM_write_X509(f, cert) == 1;
    // Buffered data may fail to reach the disk only at fclose, so its result counts; calling it
    // first closes the file even when the write failed.
    ok = fclose(f) == 0 && ok;
    Check(ok, "writing the certificate");
    f = fopen(out.key.c_str(), "w");
    Check(f != nullptr, "opening the key file");
    ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = fclose(f) == 0 && ok;
    Check(ok, "writing the key");
}

KeyPtr ReadKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    Check(f != nullptr, "opening the CA key");
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
    // Closed before the check, so a throw leaves no open file.
    fclose(f);
    Check(key != nullptr, "reading the CA key");
    return key;
}

CertPtr ReadCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    Check(f != nullptr, "opening the CA certificate");
    CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
    fclose(f);
    Check(cert != nullptr, "reading the CA certificate");
    return cert;
}

}  // namespace

TlsCa::TlsCa(const std::string& dir, const std::string& file_stem) : m_dir(dir) {
    m_ca = {dir + "/" + file_stem + "-ca.crt", dir + "/" + file_stem + "-ca.key"};
    KeyPtr key = NewKey();
    // The default options supply only the validity here: the CA branch of MakeCert ignores ip and
    // dns.
    CertPtr cert = MakeCert(key.get(), file_stem + " test CA", nullptr, nullptr, true, {});
    WritePem(m_ca, cert.get(), key.get());
}

// The name must differ from the CA's own "<file_stem>-ca", or WritePem would overwrite the CA
// pair; reusing a name replaces the earlier files.
TlsCert TlsCa::Issue(const std::string& name, const TlsCertOptions& opt) const {
    KeyPtr ca_key = ReadKey(m_ca.key);
    CertPtr ca_cert = ReadCert(m_ca.cert);
    KeyPtr key = NewKey();
    CertPtr cert = MakeCert(key.get(), opt.dns.empty() ? name : opt.dns, ca_cert.get(),
                            ca_key.get(), false, opt);
    TlsCert out{m_dir + "/" + name + ".crt", m_dir + "/" + name + ".key"};
    WritePem(out, cert.get(), key.get());
    return out;
}

TlsCert TlsCa::SelfSigned(const std::string& dir, const std::string& name,
                          const TlsCertOptions& opt) {
    KeyPtr key = NewKey();
    CertPtr cert =
        MakeCert(key.get(), opt.dns.empty() ? name : opt.dns, nullptr, nullptr, false, opt);
    TlsCert out{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    WritePem(out, cert.get(), key.get());
    return out;
}

}  // namespace testsupport
