#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace kestrel {

// One Kestrel per user and data folder. The first launch listens on a local socket; a later one
// finds it there, hands it the request to show its window, and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { first, handedOver, unreachable };

    // The socket name follows the data folder, so test homes and other accounts never meet.
    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultName();

    // Becomes the first instance, or asks the running one to show itself when `show` is set (a
    // headless launch asks nothing of it).
    Outcome claim(bool show);

Q_SIGNALS:
    // A later launch asked this one to show its window.
    void showRequested();

private:
    void accept();

    QString m_name;
    QLocalServer *m_server = nullptr;
};

} // namespace kestrel
