/*
 * Runs the connection lifecycle that the IMAP and POP3 inboxes share. Connect first drops any old
 * connection politely. It then asks the session for a store for the URL's scheme, configures it,
 * connects and opens the default folder read-write, and ends with Forget so that no subclass state
 * outlives the old connection. EnsureConnected calls Connect whenever the store or folder is
 * missing or closed.
 */
#include "mail/RemoteInbox.h"

#include "mail/MailErrors.h"
#include "mail/TlsVerifier.h"

#include <vmime/vmime.hpp>

namespace lw {

CRemoteInbox::CRemoteInbox(vmime::shared_ptr<vmime::net::session> session, CServiceSettings settings,
                           vmime::shared_ptr<CTlsVerifier> verifier)
    : m_session(std::move(session)), m_settings(std::move(settings)), m_verifier(std::move(verifier))
{}

void CRemoteInbox::Connect()
{
    Disconnect(true);
    auto store = m_session->getStore(m_settings.url.scheme, MakeAuthenticator(m_settings));
    if (!store)
        throw vmime::exceptions::no_factory_available();
    ConfigureService(*store, m_settings, m_verifier);
    // The store is kept before connect(). If connecting or opening the folder throws, m_folder
    // stays null, so the next EnsureConnected connects anew.
    m_store = store;
    store->connect();
    try {
        auto folder = store->getDefaultFolder();
        folder->open(vmime::net::folder::MODE_READ_WRITE);
        m_folder = folder;
    } catch (const std::exception& e) {
        // Connection problems propagate unchanged; any other failure to open the folder becomes
        // CInboxUnavailable.
        if (IsConnectionProblem(e))
            throw;
        throw CInboxUnavailable(DescribeMailException(e));
    }
    Forget();
}

void CRemoteInbox::Disconnect(bool polite)
{
    // The members are emptied before closing, so the object holds no connection even when close or
    // disconnect throws. Those errors are swallowed, and a call that is not polite only drops the
    // connection.
    auto folder = std::move(m_folder);
    auto store = std::move(m_store);
    m_folder.reset();
    m_store.reset();
    Forget();
    try {
        if (polite && folder && folder->isOpen())
            folder->close(false);
    } catch (const std::exception&) {
    }
    try {
        if (polite && store && store->isConnected())
            store->disconnect();
    } catch (const std::exception&) {
    }
}

void CRemoteInbox::EnsureConnected()
{
    if (!m_store || !m_folder || !m_store->isConnected() || !m_folder->isOpen())
        Connect();
}

std::string CRemoteInbox::WholeText(vmime::net::message& message, bool peek)
{
    std::string raw;
    vmime::utility::outputStreamStringAdapter stream(raw);
    // From offset 0 for the largest length, i.e. the whole message; peek is passed through.
    message.extract(stream, nullptr, 0, static_cast<std::size_t>(-1), peek);
    // vmime's POP3 takes the line end before the closing dot for part of the terminator; every
    // mail ends with a line end.
    if (!raw.empty() && raw.back() != '\n')
        raw += "\r\n";
    return raw;
}

} // namespace lw
