/*
 * Turns an exception in flight into one line on standard error and a verdict on whether to go on,
 * and names an event and its receiver for that line; the header's notify override and GuardedCall
 * call these from their catch blocks.
 */
#include "app/GuardedApplication.h"

#include <QMetaEnum>
#include <cstdio>
#include <exception>
#include <new>

namespace lw {

bool ReportEscapedException(const std::string& what) noexcept
{
    try {
        // Rethrows the exception being handled so the clauses below can sort it by kind; with no
        // exception active, this would end the program.
        throw;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "letterweb: out of memory while handling %s: ending.\n", what.c_str());
        QCoreApplication::exit(1);
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "letterweb: unexpected error while handling %s: %s; going on.\n", what.c_str(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "letterweb: unexpected error of unknown kind while handling %s; going on.\n",
                     what.c_str());
    }
    std::fflush(stderr);
    return true;
}

std::string DescribeEvent(const QObject* receiver, const QEvent* event)
{
    std::string text = "the ";
    // A null event, or a type the enum has no name for, reads as "unknown".
    const char* type = event == nullptr
                           ? nullptr
                           : QMetaEnum::fromType<QEvent::Type>().valueToKey(static_cast<int>(event->type()));
    text += type != nullptr ? type : "unknown";
    text += " event for ";
    if (receiver == nullptr)
        return text + "no object";
    text += receiver->metaObject()->className();
    if (!receiver->objectName().isEmpty())
        text += " \"" + receiver->objectName().toStdString() + "\"";
    return text;
}

} // namespace lw
