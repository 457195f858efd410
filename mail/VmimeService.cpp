#include "mail/VmimeService.h"

#include "mail/TlsVerifier.h"

#include <chrono>
#include <mutex>
#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/vmime.hpp>

namespace lw {
namespace {

class CTimeoutHandler : public vmime::net::timeoutHandler
{
public:
    CTimeoutHandler(std::chrono::seconds limit, std::shared_ptr<const std::atomic<bool>> cancelled)
        : m_limit(limit), m_cancelled(std::move(cancelled))
    {}

    // vmime resets at the start of an operation and whenever data moves, so this limits the time
    // without progress, not the length of a big transfer. It asks every 50 ms or so while it
    // waits on a socket, which is what lets a cancelled worker stop within moments.
    bool isTimeOut() override
    {
        if (m_cancelled && m_cancelled->load(std::memory_order_relaxed))
            return true;
        return std::chrono::steady_clock::now() - m_start >= m_limit;
    }
    void resetTimeOut() override { m_start = std::chrono::steady_clock::now(); }
    bool handleTimeOut() override { return false; }

private:
    std::chrono::seconds m_limit;
    std::shared_ptr<const std::atomic<bool>> m_cancelled;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

class CTimeoutHandlerFactory : public vmime::net::timeoutHandlerFactory
{
public:
    CTimeoutHandlerFactory(int seconds, std::shared_ptr<const std::atomic<bool>> cancelled)
        : m_limit(seconds), m_cancelled(std::move(cancelled))
    {}
    vmime::shared_ptr<vmime::net::timeoutHandler> create() override
    {
        return vmime::make_shared<CTimeoutHandler>(m_limit, m_cancelled);
    }

private:
    std::chrono::seconds m_limit;
    std::shared_ptr<const std::atomic<bool>> m_cancelled;
};

class CAuthenticator : public vmime::security::sasl::defaultSASLAuthenticator
{
public:
    CAuthenticator(std::string userName, std::string password)
        : m_userName(std::move(userName)), m_password(std::move(password))
    {}
    const vmime::string getUsername() const override { return m_userName; }
    const vmime::string getPassword() const override { return m_password; }

    // One mechanism, the strongest both sides know: a wrong password is wrong in every
    // mechanism, and servers delay each failed attempt by seconds.
    const std::vector<vmime::shared_ptr<vmime::security::sasl::SASLMechanism>> getAcceptableMechanisms(
        const std::vector<vmime::shared_ptr<vmime::security::sasl::SASLMechanism>>& available,
        vmime::shared_ptr<vmime::security::sasl::SASLMechanism> suggested) const override
    {
        if (suggested)
            return {suggested};
        return defaultSASLAuthenticator::getAcceptableMechanisms(available, suggested);
    }

private:
    std::string m_userName;
    std::string m_password;
};

} // namespace

void InitialiseVmime()
{
    static std::once_flag once;
    std::call_once(once, [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
}

void ConfigureService(vmime::net::service& service, const CServiceSettings& settings,
                      const vmime::shared_ptr<CTlsVerifier>& verifier)
{
    service.setProperty("server.address", settings.url.host);
    if (settings.url.port != 0)
        service.setProperty("server.port", static_cast<vmime::port_t>(settings.url.port));
    if (!settings.implicitTls) {
        // Off the machine STARTTLS is a must; on loopback it is used when offered, and then
        // verified like anywhere else: a failed verification never falls back to plain text.
        service.setProperty("connection.tls", true);
        service.setProperty("connection.tls.required", !IsLoopbackHost(settings.url.host));
    }
    service.setProperty("options.sasl.fallback", false);
    service.setTimeoutHandlerFactory(
        vmime::make_shared<CTimeoutHandlerFactory>(settings.timeoutSeconds, settings.cancelled));
    service.setCertificateVerifier(verifier);
}

vmime::shared_ptr<vmime::security::authenticator> MakeAuthenticator(const CServiceSettings& settings)
{
    return vmime::make_shared<CAuthenticator>(settings.userName, settings.password);
}

} // namespace lw
