#include "mail/SendmailSender.h"

#include "mail/MailCommon.h"
#include "mail/MailResult.h"

#include <QProcess>
#include <QString>

namespace lw {

CMailResult CSendmailSender::Send(const std::string& message, const std::string& from, const std::string& to)
{
    QProcess process;
    process.setProgram(QString::fromStdString(m_program));
    // -i: a line holding a single dot is text, not the end of the mail. The addresses were
    // checked before, and "--" ends the options whatever they hold.
    process.setArguments({QStringLiteral("-i"), QStringLiteral("-f"), QString::fromStdString(from),
                          QStringLiteral("--"), QString::fromStdString(to)});
    const int timeoutMs = m_timeoutSeconds * 1000;
    process.start();
    if (!process.waitForStarted(timeoutMs))
        return CMailResult(EMailResult::Failure,
                           "cannot run " + m_program + ": " + process.errorString().toStdString());
    // sendmail reads the mail with LF line ends.
    const std::string lf = ToLf(message);
    process.write(lf.data(), static_cast<qint64>(lf.size()));
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return CMailResult(EMailResult::Failure, m_program + " did not finish in time");
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const std::string output =
            TrimBlanks(QString::fromLocal8Bit(process.readAllStandardError()).toStdString());
        return CMailResult(EMailResult::Failure,
                           m_program + " failed (exit " + std::to_string(process.exitCode()) + ")" +
                               (output.empty() ? std::string() : ": " + output.substr(0, 300)));
    }
    return EMailResult::Ok;
}

} // namespace lw
