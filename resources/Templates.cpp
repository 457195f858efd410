/*
 * Maps each template id to a compiled-in Qt resource path and returns the file's bytes
 * unconverted; an unlisted id or a resource that cannot be opened gives an empty string.
 */
#include "resources/Templates.h"

#include <QFile>

namespace lw {

std::string LoadTemplate(TemplateId id)
{
    const char* path = nullptr;
    switch (id) {
    case IdrBrowseForm:
        path = ":/letterweb/BrowseForm.html";
        break;
    case IdrAboutText:
        path = ":/letterweb/About.html";
        break;
    }
    QFile file(QString::fromLatin1(path));
    if (path == nullptr || !file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

} // namespace lw
