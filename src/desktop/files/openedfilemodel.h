#pragma once

#include "desktop/markdown/filelinks.h"
#include "kit/link/link.h"
#include "kit/model/filecontent.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kestrel {

// The file the inspector's Files tab shows: read from the Mac with one "file" request, whose
// server keeps the path inside the project. A newer open wins over a read still on its way.
class OpenedFileModel : public QObject {
    Q_OBJECT
public:
    static inline const QString binaryText = QStringLiteral("This file is not text.");
    static inline const QString truncatedText = QStringLiteral("Only the beginning of this file is shown.");

    OpenedFileModel(QString project, MakeLink makeLink, QObject *parent = nullptr);

    const std::optional<FileLinks::Target> &target() const { return m_target; }
    const std::optional<FileContent> &content() const { return m_content; }
    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    // The line to show, when it is one of the file's.
    std::optional<int> line() const;
    // What stands under the path instead of or beside the text: an error, a binary file, a cut.
    std::optional<QString> notice() const;

    QCoro::Task<> open(FileLinks::Target target);

Q_SIGNALS:
    void changed();

private:
    QString m_project;
    MakeLink m_makeLink;
    std::optional<FileLinks::Target> m_target;
    std::optional<FileContent> m_content;
    bool m_loading = false;
    std::optional<QString> m_error;
    quint64 m_generation = 0;
};

} // namespace kestrel
