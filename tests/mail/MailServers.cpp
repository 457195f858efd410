#include "tests/mail/MailServers.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace lw::test {

std::string RunCommand(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    status = ::pclose(pipe);
    return output;
}

void CMailServers::SetUp()
{
    if (UseShared())
        return;
    if (::getuid() != 0) {
        m_skipReason = "needs root: Exim only trusts its -C configuration for root";
        return;
    }
    if (m_startAtSetUp)
        Ensure();
}

void CMailServers::TearDown()
{
    if (!m_dir.empty() && !m_shared)
        Stop();
}

bool CMailServers::UseShared()
{
    const char* file = std::getenv("LW_MAIL_SERVERS_FILE");
    if (file == nullptr || *file == 0)
        return false;
    std::ifstream in(file);
    // No file: the fixture ran without root and started nothing; this program decides alone.
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    ReadSettings(text.str());
    if (m_vars.count("LW_IMAP_PORT") == 0) {
        m_failure = std::string("no server settings in ") + file;
        m_tried = true;
        return true;
    }
    m_shared = true;
    m_running = true;
    m_dir = Var("LW_MAIL_DIR");
    return true;
}

void CMailServers::ReadSettings(const std::string& text)
{
    m_vars.clear();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (line.rfind("LW_", 0) != 0 || equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        m_vars[line.substr(0, equals)] = value;
    }
}

bool CMailServers::Ensure()
{
    if (m_running)
        return true;
    if (!m_skipReason.empty() || m_tried)
        return false;
    m_tried = true;
    Start();
    return m_running;
}

void CMailServers::Start()
{
    if (m_shared) {
        ADD_FAILURE() << "the servers are shared with other tests (LW_MAIL_SERVERS_FILE): not restarted";
        return;
    }
    int status = 0;
    const std::string output = RunCommand("LW_MAIL_WATCH_PID=" + std::to_string(::getpid()) +
                                              " bash '" LW_MAIL_SERVERS_SCRIPT "' start " +
                                              (m_dir.empty() ? std::string() : "'" + m_dir + "'") + " 2>&1",
                                          status);
    ReadSettings(output);
    m_running = status == 0 && m_vars.count("LW_IMAP_PORT") != 0;
    if (m_dir.empty())
        m_dir = Var("LW_MAIL_DIR");
    m_failure = m_running ? std::string() : "mail-servers.sh start failed:\n" + output;
}

void CMailServers::Stop(bool keep)
{
    if (m_shared) {
        ADD_FAILURE() << "the servers are shared with other tests (LW_MAIL_SERVERS_FILE): not stopped";
        return;
    }
    int status = 0;
    RunCommand("bash '" LW_MAIL_SERVERS_SCRIPT "' stop '" + m_dir + "'" + (keep ? " --keep" : "") + " 2>&1",
               status);
    m_running = false;
    if (!keep)
        m_dir.clear();
}

std::string CMailServers::LogTail(int lines) const
{
    if (m_dir.empty())
        return "(no server folder)";
    int status = 0;
    std::string tail;
    for (const char* log : {"/dovecot/dovecot.log", "/exim/log/mainlog"}) {
        tail += std::string("--- ") + log + "\n" +
                RunCommand("tail -n " + std::to_string(lines) + " '" + m_dir + log + "' 2>&1", status);
    }
    return tail;
}

std::string CMailServers::Var(const std::string& name) const
{
    const auto found = m_vars.find(name);
    return found == m_vars.end() ? std::string() : found->second;
}

} // namespace lw::test
