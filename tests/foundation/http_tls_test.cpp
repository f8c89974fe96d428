// The one HTTP client checks certificates: a server on 127.0.0.1 with a
// certificate nobody vouches for is refused before a request reaches it.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "base/http.h"
#include "tests/testkit/serve.h"
#include "tests/testkit/testkit.h"

namespace {

// Writes a fresh key and a certificate for 127.0.0.1 signed by that key alone.
void write_self_signed(const std::string& cert_path, const std::string& key_path) {
    // The unique_ptr deleters free the key and certificate on every return path, including early
    // returns from a failed ASSERT.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
    ASSERT_TRUE(key && cert);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity runs from a minute before now to an hour after, so only the missing trust can cause
    // a refusal.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Using the subject as the issuer and signing with the certificate's own key is what makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    FILE* out = std::fopen(cert_path.c_str(), "w");
    ASSERT_TRUE(out);
    PEM_write_X509(out, cert.get());
    std::fclose(out);
    out = std::fopen(key_path.c_str(), "w");
    ASSERT_TRUE(out);
    PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

TEST(HttpPolicy, AnUnverifiedCertificateIsRefused) {
    // Only https_proxy and all_proxy are cleared, so the https request goes straight to the local
    // server.
    testkit::ScopedEnv proxy("https_proxy", std::nullopt), all("all_proxy", std::nullopt);
    std::string dir = testkit::make_temp_dir("kelvo-tls");
    write_self_signed(dir + "/cert.pem", dir + "/key.pem");
    httplib::SSLServer server((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
    ASSERT_TRUE(server.is_valid());
    // asked counts handler calls. Staying at zero proves the refusal happened before any request
    // was served.
    std::atomic<int> asked{0};
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content("secret", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    {
        testkit::Serving serving(server);
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
        auto got = http::fetch({.url = url});
        ASSERT_FALSE(got);
        // The failure text must mention the certificate, so a refusal for any other reason would
        // fail the test.
        EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
        EXPECT_EQ(asked, 0);

        // A client that checks nothing is served, so the refusal was the check's.
        httplib::SSLClient unchecked("127.0.0.1", port);
        unchecked.enable_server_certificate_verification(false);
        auto served = unchecked.Get("/");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, "secret");
    }
    // The temporary key and certificate are removed only after the serving scope has closed.
    testkit::remove_tree(dir);
}

}  // namespace
