#pragma once

#include <QLabel>
#include <QPointer>

namespace kestrel {

class LocalServices;

// A line across the top of a window while this machine's server cannot listen because another
// process holds its port, and while the settings file holds what Kestrel could not take as it
// stands: the window says so whether or not a tray shows the menu's line.
class ConflictBanner : public QLabel {
    Q_OBJECT
public:
    explicit ConflictBanner(LocalServices *services, QWidget *parent = nullptr);

private:
    void follow();

    QPointer<LocalServices> m_services;
};

} // namespace kestrel
