// Throw-away certificates for TLS tests: a CA and the server certificates it signs, made
// with the OpenSSL API as PEM files in a folder the caller owns (normally a TempDir). Keys
// are ECDSA P-256, signatures SHA-256; nothing is kept beyond the files.
//
//     testsupport::TempDir dir;
//     testsupport::TlsCa ca(dir.path());
//     testsupport::TlsCert server = ca.Issue("server");                  // IP SAN 127.0.0.1
//     testsupport::TlsCertOptions named;
//     named.ip = "";
//     named.dns = "relay.test";
//     testsupport::TlsCert relay = ca.Issue("relay", named);       // DNS SAN only
//     // trust ca.ca_cert(); serve server.cert / server.key (openssl s_server, Python ssl)
//
// Every failure throws std::runtime_error. Not thread-safe against the same folder.
#pragma once

#include <string>

namespace testsupport {

// What a server certificate names and when it is valid. Set the fields one by one: a
// designated initialiser that skips one trips -Wmissing-field-initializers.
struct TlsCertOptions {
    std::string ip = "127.0.0.1";  // IP address SAN; empty for none
    std::string dns;               // DNS name SAN (also the common name); empty for none
    long not_before_days = -1;     // start of validity, in days from now (negative: past)
    long not_after_days = 30;      // end of validity, in days from now (negative: expired)
};

// PEM file paths of a certificate and its unencrypted private key.
struct TlsCert {
    std::string cert;
    std::string key;
};

class TlsCa {
public:
    // Makes <dir>/<file_stem>-ca.crt and -ca.key: a CA certificate (basicConstraints CA:TRUE,
    // keyCertSign) valid from yesterday for 30 days.
    explicit TlsCa(const std::string& dir, const std::string& file_stem = "test");

    const std::string& ca_cert() const { return m_ca.cert; }  // the trust store file
    const std::string& ca_key() const { return m_ca.key; }

    // A server certificate signed by this CA: <dir>/<name>.crt and <name>.key.
    TlsCert Issue(const std::string& name, const TlsCertOptions& opt = {}) const;

    // A self-signed server certificate that no CA vouches for: <dir>/<name>.crt and .key.
    static TlsCert SelfSigned(const std::string& dir, const std::string& name,
                              const TlsCertOptions& opt = {});

private:
    std::string m_dir;
    TlsCert m_ca;
};

}  // namespace testsupport
