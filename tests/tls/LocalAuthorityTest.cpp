#include "tls/LocalAuthority.h"

#include "tests/support/TempDir.h"

#include <fstream>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace lw {
namespace {

using test::CTempDir;

// A certificate parsed from PEM or from a credentials object, freed with the test.
struct Certificate
{
    gnutls_x509_crt_t handle = nullptr;
    Certificate() { gnutls_x509_crt_init(&handle); }
    ~Certificate() { gnutls_x509_crt_deinit(handle); }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
};

void ImportPem(Certificate& certificate, const std::string& pem)
{
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                        static_cast<unsigned>(pem.size())};
    ASSERT_GE(gnutls_x509_crt_import(certificate.handle, &data, GNUTLS_X509_FMT_PEM), 0);
}

// The host certificate a credentials object would present, as the browser receives it.
void LeafOf(const CLeafCredentials& leaf, Certificate& out)
{
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    ASSERT_GE(gnutls_certificate_get_x509_crt(leaf.Handle(), 0, &list, &count), 0);
    ASSERT_GE(count, 1u); // the host certificate first
    gnutls_datum_t der{};
    ASSERT_GE(gnutls_x509_crt_export2(list[0], GNUTLS_X509_FMT_DER, &der), 0);
    ASSERT_GE(gnutls_x509_crt_import(out.handle, &der, GNUTLS_X509_FMT_DER), 0);
    gnutls_free(der.data);
    for (unsigned i = 0; i < count; ++i)
        gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);
}

// What a browser that trusts the exported authority decides about `leaf` for `host`.
unsigned VerifyAsBrowser(const std::string& authorityPem, const CLeafCredentials& leaf,
                         const std::string& host)
{
    Certificate authority, certificate;
    ImportPem(authority, authorityPem);
    LeafOf(leaf, certificate);
    gnutls_x509_trust_list_t trust = nullptr;
    gnutls_x509_trust_list_init(&trust, 0);
    gnutls_x509_crt_t copy = nullptr;
    gnutls_x509_crt_init(&copy);
    gnutls_datum_t der{};
    gnutls_x509_crt_export2(authority.handle, GNUTLS_X509_FMT_DER, &der);
    gnutls_x509_crt_import(copy, &der, GNUTLS_X509_FMT_DER);
    gnutls_free(der.data);
    gnutls_x509_trust_list_add_cas(trust, &copy, 1, 0); // the list takes the copy
    gnutls_typed_vdata_st data[2] = {};
    data[0].type = GNUTLS_DT_DNS_HOSTNAME;
    data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str()));
    data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned status = 0;
    gnutls_x509_crt_t chain[1] = {certificate.handle};
    const int rc = gnutls_x509_trust_list_verify_crt2(trust, chain, 1, data, 2, 0, &status, nullptr);
    gnutls_x509_trust_list_deinit(trust, 1);
    EXPECT_GE(rc, 0);
    return status;
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocalAuthorityTest, MadeOnceKeptPrivateAndLoadedAgain)
{
    CTempDir dir;
    const std::string folder = dir.File("data/letterweb");
    std::string error;
    auto made = CLocalAuthority::LoadOrCreate(folder, &error);
    ASSERT_TRUE(made) << error;

    struct stat key
    {
    }, certificate{};
    ASSERT_EQ(::stat((folder + "/ca-key.pem").c_str(), &key), 0);
    ASSERT_EQ(::stat((folder + "/ca-cert.pem").c_str(), &certificate), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadWhole(folder + "/ca-cert.pem"), made->CertificatePem());
    EXPECT_EQ(made->CertificatePem().find("PRIVATE KEY"), std::string::npos);

    auto again = CLocalAuthority::LoadOrCreate(folder, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->CertificatePem(), made->CertificatePem());

    Certificate parsed;
    ImportPem(parsed, made->CertificatePem());
    unsigned critical = 0;
    EXPECT_EQ(gnutls_x509_crt_get_ca_status(parsed.handle, &critical), 1);
    unsigned usage = 0;
    ASSERT_GE(gnutls_x509_crt_get_key_usage(parsed.handle, &usage, &critical), 0);
    EXPECT_TRUE(usage & GNUTLS_KEY_KEY_CERT_SIGN);
    // A host certificate signed by the loaded copy verifies against the first one's export.
    auto leaf = again->LeafFor("example.org", &error);
    ASSERT_TRUE(leaf) << error;
    EXPECT_EQ(VerifyAsBrowser(made->CertificatePem(), *leaf, "example.org"), 0u);
}

TEST(LocalAuthorityTest, BrokenOrHalfAuthorityIsRefusedNotReplaced)
{
    struct Case
    {
        const char* name;
        bool writeKey;
        bool writeCertificate;
        const char* keyText;
    };
    const Case cases[] = {
        {"key only", true, false, nullptr},
        {"certificate only", false, true, nullptr},
        {"garbled key", true, true, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir source, dir;
        std::string error;
        auto original = CLocalAuthority::LoadOrCreate(source.Path(), &error);
        ASSERT_TRUE(original) << error;
        if (c.writeKey) {
            std::ofstream(dir.File("ca-key.pem"))
                << (c.keyText ? std::string(c.keyText) : ReadWhole(source.File("ca-key.pem")));
        }
        if (c.writeCertificate)
            std::ofstream(dir.File("ca-cert.pem")) << original->CertificatePem();
        error.clear();
        EXPECT_FALSE(CLocalAuthority::LoadOrCreate(dir.Path(), &error));
        EXPECT_FALSE(error.empty());
        // Nothing was overwritten: the user's files are as they were.
        if (c.writeCertificate) {
            EXPECT_EQ(ReadWhole(dir.File("ca-cert.pem")), original->CertificatePem());
        }
    }
}

TEST(LocalAuthorityTest, KeyOfAnotherAuthorityIsRefused)
{
    CTempDir first, second, mixed;
    std::string error;
    auto a = CLocalAuthority::LoadOrCreate(first.Path(), &error);
    auto b = CLocalAuthority::LoadOrCreate(second.Path(), &error);
    ASSERT_TRUE(a && b);
    std::ofstream(mixed.File("ca-key.pem")) << ReadWhole(first.File("ca-key.pem"));
    std::ofstream(mixed.File("ca-cert.pem")) << b->CertificatePem();
    EXPECT_FALSE(CLocalAuthority::Load(mixed.Path(), &error));
    EXPECT_NE(error.find("belong together"), std::string::npos) << error;
}

TEST(LocalAuthorityTest, HostCertificatesNameTheHostAndLiveShort)
{
    CTempDir dir;
    std::string error;
    auto authority = CLocalAuthority::LoadOrCreate(dir.Path(), &error);
    ASSERT_TRUE(authority) << error;

    struct Case
    {
        std::string host;
        unsigned sanType;
    };
    const std::vector<Case> cases = {
        {"example.org", GNUTLS_SAN_DNSNAME},
        {"127.0.0.1", GNUTLS_SAN_IPADDRESS},
        {"::1", GNUTLS_SAN_IPADDRESS},
        {std::string(63, 'a') + "." + std::string(63, 'b') + ".example", GNUTLS_SAN_DNSNAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto leaf = authority->LeafFor(c.host, &error);
        ASSERT_TRUE(leaf) << error;
        EXPECT_EQ(VerifyAsBrowser(authority->CertificatePem(), *leaf, c.host), 0u);
        // A browser asking for another host refuses this certificate.
        EXPECT_NE(VerifyAsBrowser(authority->CertificatePem(), *leaf, "other.example"), 0u);

        Certificate certificate;
        LeafOf(*leaf, certificate);
        char san[512];
        std::size_t size = sizeof san;
        unsigned critical = 0;
        EXPECT_EQ(static_cast<unsigned>(
                      gnutls_x509_crt_get_subject_alt_name(certificate.handle, 0, san, &size, &critical)),
                  c.sanType);
        EXPECT_EQ(gnutls_x509_crt_get_ca_status(certificate.handle, &critical), 0);
        const std::time_t from = gnutls_x509_crt_get_activation_time(certificate.handle);
        const std::time_t until = gnutls_x509_crt_get_expiration_time(certificate.handle);
        EXPECT_LE(from, std::time(nullptr));
        EXPECT_LE(until - from, 31 * 24 * 3600);
        EXPECT_GT(until, std::time(nullptr) + 7 * 24 * 3600);
    }
}

TEST(LocalAuthorityTest, HostCertificatesAreReusedAndTheCacheIsBounded)
{
    CTempDir dir;
    std::string error;
    auto authority = CLocalAuthority::LoadOrCreate(dir.Path(), &error);
    ASSERT_TRUE(authority) << error;
    auto first = authority->LeafFor("Example.ORG", &error);
    auto second = authority->LeafFor("example.org", &error);
    EXPECT_EQ(first.get(), second.get()); // host names compare without case
    EXPECT_EQ(authority->SignedCount(), 1u);

    for (std::size_t i = 0; i < CLocalAuthority::MaxLeaves; ++i)
        ASSERT_TRUE(authority->LeafFor("h" + std::to_string(i) + ".example", &error));
    // The oldest went to make room; a connection still using it keeps it alive.
    auto third = authority->LeafFor("example.org", &error);
    EXPECT_NE(third.get(), first.get());
    EXPECT_EQ(VerifyAsBrowser(authority->CertificatePem(), *first, "example.org"), 0u);
}

TEST(LocalAuthorityTest, NamesNoCertificateCanCarryAreRefused)
{
    CTempDir dir;
    std::string error;
    auto authority = CLocalAuthority::LoadOrCreate(dir.Path(), &error);
    ASSERT_TRUE(authority) << error;
    const std::vector<std::string> hosts = {"",
                                            "exa mple.org",
                                            "a..b",
                                            ".example",
                                            "host/x",
                                            "[::1]",
                                            "evil\r\nhost",
                                            std::string(64, 'x') + ".org",
                                            std::string(254, 'a')};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        error.clear();
        EXPECT_FALSE(authority->LeafFor(host, &error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace lw
