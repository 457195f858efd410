// The real program running in a test's sandbox (tests/support/ProgramSandbox.h): what it says on
// standard error as it says it, and its end. The test target defines LETTERWEB_PROGRAM.
#pragma once

#include "tests/app/FreePort.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <csignal>
#include <string>

namespace lw::test {

class CRunningProgram
{
public:
    CRunningProgram(const QProcessEnvironment& env, const QStringList& args,
                    const QString& program = QStringLiteral(LETTERWEB_PROGRAM))
    {
        m_process.setProcessEnvironment(env);
        m_process.setReadChannel(QProcess::StandardError);
        m_process.start(program, args);
        m_process.waitForStarted();
    }
    CRunningProgram(const CRunningProgram&) = delete;
    CRunningProgram& operator=(const CRunningProgram&) = delete;
    ~CRunningProgram() { Stop(); }

    // Waits until standard error holds `text`, at most `boundMs` (a bound for a program that
    // never says it, not a measure). FALSE when it did not come, or the program ended first.
    bool WaitFor(const std::string& text, int boundMs = 60000)
    {
        const QDeadlineTimer deadline(boundMs);
        for (;;) {
            m_err += m_process.readAllStandardError().toStdString();
            if (m_err.find(text) != std::string::npos)
                return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
        }
    }
    // Everything it has said so far.
    const std::string& Err()
    {
        m_err += m_process.readAllStandardError().toStdString();
        return m_err;
    }
    bool Running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 Pid() const { return m_process.processId(); }
    void Signal(int signal) const { ::kill(static_cast<pid_t>(m_process.processId()), signal); }

    // Ends it with SIGTERM: its exit status, -1 when it crashed or did not end.
    int Stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(20000)) {
                m_process.kill();
                m_process.waitForFinished();
                return -1;
            }
            m_err += m_process.readAllStandardError().toStdString();
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    std::string m_err;
};

} // namespace lw::test
