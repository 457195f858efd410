#include "tls/LocalAuthority.h"

#include "resources/AsciiCase.h"
#include "resources/FileIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

using Clock = std::chrono::system_clock;

// A renewed certificate is made once the one kept has less than this left.
constexpr std::chrono::hours RenewBefore{24};
constexpr std::chrono::hours AuthorityValidity{24 * 365 * 10};
// Clocks of browser and proxy may disagree a little.
constexpr std::chrono::hours Backdate{1};

std::string GnutlsText(int code)
{
    return gnutls_strerror(code);
}

bool Fail(std::string* error, std::string text)
{
    if (error != nullptr)
        *error = std::move(text);
    return false;
}

bool Exists(const std::string& path)
{
    struct stat info
    {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Writes `text` to `path` through a temporary file in the same folder, created with `mode`, so
// that a crash leaves either no file or a whole one.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode, std::string* error)
{
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return Fail(error, temporary + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return Fail(error, temporary + ": " + std::strerror(saved));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return Fail(error, temporary + ": " + std::strerror(saved));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return Fail(error, path + ": " + std::strerror(saved));
    }
    return true;
}

bool MakeFolder(const std::string& folder, std::string* error)
{
    std::string partial;
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t slash = folder.find('/', start);
        partial = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return Fail(error, partial + ": " + std::strerror(errno));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

std::string ExportPem(gnutls_x509_crt_t certificate)
{
    gnutls_datum_t out{};
    if (gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &out) < 0)
        return {};
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

std::string ExportPem(gnutls_x509_privkey_t key)
{
    gnutls_datum_t out{};
    if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out) < 0)
        return {};
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_memset(out.data, 0, out.size);
    gnutls_free(out.data);
    return text;
}

int GenerateKey(gnutls_x509_privkey_t& key)
{
    int rc = gnutls_x509_privkey_init(&key);
    if (rc < 0)
        return rc;
    // P-256: signatures cost a fraction of RSA's, and every browser accepts them.
    return gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
}

// A random positive serial number of 16 bytes, as the CA/Browser rules ask.
int SetRandomSerial(gnutls_x509_crt_t certificate)
{
    unsigned char serial[16];
    const int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    if (rc < 0)
        return rc;
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);
    return gnutls_x509_crt_set_serial(certificate, serial, sizeof serial);
}

int SetSubjectKeyId(gnutls_x509_crt_t certificate)
{
    unsigned char id[64];
    std::size_t size = sizeof id;
    int rc = gnutls_x509_crt_get_key_id(certificate, GNUTLS_KEYID_USE_SHA1, id, &size);
    if (rc < 0)
        return rc;
    return gnutls_x509_crt_set_subject_key_id(certificate, id, size);
}

bool ParseIp(std::string_view host, unsigned char* bytes, std::size_t& size)
{
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        size = 4;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        size = 16;
        return true;
    }
    return false;
}

} // namespace

bool IsCertifiableHost(std::string_view host)
{
    unsigned char bytes[16];
    std::size_t size = 0;
    if (ParseIp(host, bytes, size))
        return true;
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-')
        return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed || ++label > 63)
            return false;
    }
    return true;
}

CLeafCredentials::~CLeafCredentials()
{
    gnutls_certificate_free_credentials(m_credentials);
}

CLocalAuthority::~CLocalAuthority()
{
    if (m_key != nullptr)
        gnutls_x509_privkey_deinit(m_key);
    if (m_certificate != nullptr)
        gnutls_x509_crt_deinit(m_certificate);
    if (m_leafKey != nullptr)
        gnutls_x509_privkey_deinit(m_leafKey);
}

std::unique_ptr<CLocalAuthority> CLocalAuthority::Load(const std::string& folder, std::string* error)
{
    const std::string keyPath = folder + "/" + KeyFileName;
    const std::string certificatePath = folder + "/" + CertificateFileName;
    std::optional<std::string> keyPem = ReadWholeFile(keyPath);
    if (!keyPem) {
        Fail(error, keyPath + ": " + std::strerror(errno));
        return nullptr;
    }
    const std::optional<std::string> certificatePem = ReadWholeFile(certificatePath);
    if (!certificatePem) {
        Fail(error, certificatePath + ": " + std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<CLocalAuthority> authority(new CLocalAuthority);
    std::string reason;
    const bool adopted = authority->Adopt(*keyPem, *certificatePem, &reason);
    gnutls_memset(keyPem->data(), 0, keyPem->size()); // the key lives on only inside GnuTLS
    if (!adopted) {
        Fail(error, folder + ": " + reason);
        return nullptr;
    }
    return authority;
}

std::unique_ptr<CLocalAuthority> CLocalAuthority::LoadOrCreate(const std::string& folder, std::string* error)
{
    const std::string keyPath = folder + "/" + KeyFileName;
    const std::string certificatePath = folder + "/" + CertificateFileName;
    const bool haveKey = Exists(keyPath);
    const bool haveCertificate = Exists(certificatePath);
    if (haveKey || haveCertificate) {
        if (!haveKey || !haveCertificate) {
            Fail(error, (haveKey ? certificatePath : keyPath) +
                            " is missing; remove the other file of the pair to make a new authority");
            return nullptr;
        }
        return Load(folder, error);
    }

    if (!MakeFolder(folder, error))
        return nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    auto cleanUp = [&] {
        if (key != nullptr)
            gnutls_x509_privkey_deinit(key);
        if (certificate != nullptr)
            gnutls_x509_crt_deinit(certificate);
    };
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The host name tells the user's installations apart in a browser's list of authorities.
    std::string name = std::string("Letterweb local authority (") + host + ")";
    for (char& c : name)
        if (c == ',' || c == '+' || c == '=' || c == '\\' || c == '"' || c == '<' || c == '>' || c == ';')
            c = '_';
    if (name.size() > 64)
        name.resize(64);
    const auto now = Clock::now();
    int rc = GenerateKey(key);
    if (rc >= 0)
        rc = gnutls_x509_crt_init(&certificate);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_version(certificate, 3);
    if (rc >= 0)
        rc = SetRandomSerial(certificate);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_activation_time(certificate, Clock::to_time_t(now - Backdate));
    if (rc >= 0)
        rc = gnutls_x509_crt_set_expiration_time(certificate, Clock::to_time_t(now + AuthorityValidity));
    if (rc >= 0)
        rc = gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                           static_cast<unsigned>(name.size()));
    if (rc >= 0)
        rc = gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, "Letterweb", 9);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key(certificate, key);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_basic_constraints(certificate, 1, 0); // signs host certificates only
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
    if (rc >= 0)
        rc = SetSubjectKeyId(certificate);
    if (rc >= 0)
        rc = gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0);
    if (rc < 0) {
        cleanUp();
        Fail(error, "cannot make the local certificate authority: " + GnutlsText(rc));
        return nullptr;
    }
    std::string keyPem = ExportPem(key);
    const std::string certificatePem = ExportPem(certificate);
    cleanUp();
    // The certificate is written last: a key without its certificate is refused at the next
    // start rather than half an authority being used.
    const bool written = WriteFileAtomically(keyPath, keyPem, 0600, error) &&
                         WriteFileAtomically(certificatePath, certificatePem, 0644, error);
    if (!written) {
        gnutls_memset(keyPem.data(), 0, keyPem.size());
        ::unlink(keyPath.c_str());
        return nullptr;
    }
    std::unique_ptr<CLocalAuthority> authority(new CLocalAuthority);
    const bool adopted = authority->Adopt(keyPem, certificatePem, error);
    gnutls_memset(keyPem.data(), 0, keyPem.size());
    return adopted ? std::move(authority) : nullptr;
}

bool CLocalAuthority::Adopt(const std::string& keyPem, const std::string& certificatePem, std::string* error)
{
    gnutls_datum_t keyData{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                           static_cast<unsigned>(keyPem.size())};
    gnutls_datum_t certificateData{reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem.data())),
                                   static_cast<unsigned>(certificatePem.size())};
    int rc = gnutls_x509_privkey_init(&m_key);
    if (rc >= 0)
        rc = gnutls_x509_privkey_import(m_key, &keyData, GNUTLS_X509_FMT_PEM);
    if (rc < 0)
        return Fail(error, std::string("the authority key does not read: ") + GnutlsText(rc));
    rc = gnutls_x509_crt_init(&m_certificate);
    if (rc >= 0)
        rc = gnutls_x509_crt_import(m_certificate, &certificateData, GNUTLS_X509_FMT_PEM);
    if (rc < 0)
        return Fail(error, std::string("the authority certificate does not read: ") + GnutlsText(rc));

    // The pair must belong together, or every host certificate would fail in the browser.
    unsigned char keyId[64], certificateKeyId[64];
    std::size_t keyIdSize = sizeof keyId, certificateKeyIdSize = sizeof certificateKeyId;
    if (gnutls_x509_privkey_get_key_id(m_key, GNUTLS_KEYID_USE_SHA256, keyId, &keyIdSize) < 0 ||
        gnutls_x509_crt_get_key_id(m_certificate, GNUTLS_KEYID_USE_SHA256, certificateKeyId,
                                   &certificateKeyIdSize) < 0 ||
        keyIdSize != certificateKeyIdSize || std::memcmp(keyId, certificateKeyId, keyIdSize) != 0)
        return Fail(error, "the authority key and certificate do not belong together");
    unsigned critical = 0;
    if (gnutls_x509_crt_get_ca_status(m_certificate, &critical) != 1)
        return Fail(error, "the authority certificate is not a certificate authority");
    m_certificatePem = certificatePem;
    rc = GenerateKey(m_leafKey);
    if (rc < 0)
        return Fail(error, std::string("cannot make a host key: ") + GnutlsText(rc));
    return true;
}

std::shared_ptr<const CLeafCredentials> CLocalAuthority::LeafFor(std::string_view host, std::string* error)
{
    if (!IsCertifiableHost(host)) {
        Fail(error, "not a host name a certificate can carry");
        return nullptr;
    }
    const std::string key = AsciiLowered(host);
    if (auto found = m_leaves.find(key); found != m_leaves.end()) {
        if (found->second.leaf->Expires() - Clock::now() > RenewBefore) {
            m_lru.splice(m_lru.begin(), m_lru, found->second.position);
            return found->second.leaf;
        }
        m_lru.erase(found->second.position);
        m_leaves.erase(found);
    }
    std::shared_ptr<const CLeafCredentials> leaf = SignLeaf(key, error);
    if (!leaf)
        return nullptr;
    if (m_leaves.size() >= MaxLeaves) {
        m_leaves.erase(m_lru.back());
        m_lru.pop_back();
    }
    m_lru.push_front(key);
    m_leaves.emplace(key, CachedLeaf{leaf, m_lru.begin()});
    ++m_signed;
    return leaf;
}

std::shared_ptr<const CLeafCredentials> CLocalAuthority::SignLeaf(const std::string& host, std::string* error)
{
    gnutls_x509_crt_t certificate = nullptr;
    int rc = gnutls_x509_crt_init(&certificate);
    if (rc < 0) {
        Fail(error, GnutlsText(rc));
        return nullptr;
    }
    const auto now = Clock::now();
    const auto expires = now + LeafValidity;
    unsigned char address[16];
    std::size_t addressSize = 0;
    const bool isIp = ParseIp(host, address, addressSize);
    unsigned char authorityKeyId[64];
    std::size_t authorityKeyIdSize = sizeof authorityKeyId;
    unsigned critical = 0;

    rc = gnutls_x509_crt_set_version(certificate, 3);
    if (rc >= 0)
        rc = SetRandomSerial(certificate);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_activation_time(certificate, Clock::to_time_t(now - Backdate));
    if (rc >= 0)
        rc = gnutls_x509_crt_set_expiration_time(certificate, Clock::to_time_t(expires));
    // Browsers read only the subjectAltName; the common name is for people, and has a length
    // limit that long host names exceed.
    if (rc >= 0 && host.size() <= 64)
        rc = gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, host.data(),
                                           static_cast<unsigned>(host.size()));
    if (rc >= 0) {
        rc = isIp ? gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, address,
                                                         static_cast<unsigned>(addressSize), GNUTLS_FSAN_SET)
                  : gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, host.data(),
                                                         static_cast<unsigned>(host.size()), GNUTLS_FSAN_SET);
    }
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key(certificate, m_leafKey);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_basic_constraints(certificate, 0, -1);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key_purpose_oid(certificate, GNUTLS_KP_TLS_WWW_SERVER, 0);
    if (rc >= 0)
        rc = SetSubjectKeyId(certificate);
    if (rc >= 0 && gnutls_x509_crt_get_subject_key_id(m_certificate, authorityKeyId, &authorityKeyIdSize,
                                                      &critical) >= 0)
        rc = gnutls_x509_crt_set_authority_key_id(certificate, authorityKeyId, authorityKeyIdSize);
    if (rc >= 0)
        rc = gnutls_x509_crt_sign2(certificate, m_certificate, m_key, GNUTLS_DIG_SHA256, 0);

    gnutls_certificate_credentials_t credentials = nullptr;
    if (rc >= 0)
        rc = gnutls_certificate_allocate_credentials(&credentials);
    // The browser holds the authority already: the host certificate goes alone.
    if (rc >= 0)
        rc = gnutls_certificate_set_x509_key(credentials, &certificate, 1, m_leafKey);
    gnutls_x509_crt_deinit(certificate);
    if (rc < 0) {
        if (credentials != nullptr)
            gnutls_certificate_free_credentials(credentials);
        Fail(error, "cannot sign a certificate for " + host + ": " + GnutlsText(rc));
        return nullptr;
    }
    return std::make_shared<const CLeafCredentials>(credentials, expires);
}

} // namespace lw
