#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

// What a dock hears on the bus: the launcher-entry signal Update(s app_uri, a{sv} properties),
// "count" an int64 and "count-visible" a boolean.
class LauncherEntryListener : public QObject {
    Q_OBJECT
public:
    struct Heard {
        QString appUri;
        QVariantMap properties;
    };
    QList<Heard> heard;

public Q_SLOTS:
    void update(const QString &appUri, const QVariantMap &properties) { heard.append({appUri, properties}); }
};
