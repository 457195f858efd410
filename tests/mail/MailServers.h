// Real mail servers for the tests: Dovecot (IMAP, IMAPS, POP3, POP3S) and Exim (SMTP, submission,
// SMTPS, sendmail) on loopback, started by scripts/mail-servers.sh with their configuration,
// spool and the test account's Maildir in one temporary folder. One instance per test program,
// registered as a GoogleTest environment, so the servers start once and stop with the program;
// the script's watcher stops them should the program die first. Under ctest the servers of a
// whole run are shared instead: LW_MAIL_SERVERS_FILE names the settings a fixture wrote
// (mail-servers.sh up), and the program neither starts nor stops them.
#pragma once

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace lw::test {

// Runs a shell command and gives what it printed; `status` as pclose gives it.
std::string RunCommand(const std::string& command, int& status);

class CMailServers : public ::testing::Environment
{
public:
    // startAtSetUp: start before the first test; otherwise at the first Ensure, so that a run
    // of only the tests without servers does not pay for them.
    explicit CMailServers(bool startAtSetUp = true) : m_startAtSetUp(startAtSetUp) {}

    void SetUp() override;
    // The script made the folder, so its stop removes it again.
    void TearDown() override;

    // Starts the servers when they are not running yet and no start failed before. TRUE when
    // they run; otherwise SkipReason or Failure says why.
    bool Ensure();
    // The first start lets the script make a folder; a restart reuses it (new ports, same mail).
    // Shared servers are never started or stopped here: others use them meanwhile, so a test
    // that does fails.
    void Start();
    // keep: the folder stays for a restart; otherwise the script removes it with the servers.
    void Stop(bool keep = false);

    bool Running() const { return m_running; }
    bool Shared() const { return m_shared; }
    // Not empty when the servers cannot run here at all (Exim trusts its -C file only for root).
    const std::string& SkipReason() const { return m_skipReason; }
    const std::string& Failure() const { return m_failure; }
    // A value the script printed: LW_MAIL_MAILDIR, LW_IMAP_PORT, LW_MAIL_PASSWORD, ...
    std::string Var(const std::string& name) const;
    // The last lines of Dovecot's and Exim's logs, for the message of a test that failed on them.
    std::string LogTail(int lines = 30) const;

private:
    // The settings LW_MAIL_SERVERS_FILE names, when it names a file.
    bool UseShared();
    void ReadSettings(const std::string& text);

    bool m_startAtSetUp;
    bool m_shared = false;
    bool m_tried = false;
    std::string m_dir;
    std::map<std::string, std::string> m_vars;
    bool m_running = false;
    std::string m_skipReason;
    std::string m_failure;
};

} // namespace lw::test
