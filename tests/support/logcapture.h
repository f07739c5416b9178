#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace kestrel::test {

// Collects every log message while it lives (and still passes none to the console).
// One at a time; made and destroyed on the main thread.
class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString category;
        QString message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    // The messages of one category ("kestrel.server"), in order.
    QStringList messages(const QString &category) const;
    // Whether any message of any category contains the text.
    bool contains(const QString &text) const;
    void clear();
};

} // namespace kestrel::test
