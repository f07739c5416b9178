#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

namespace kestrel::WebPreview {

// A preview fetches nothing for itself: no picture, style sheet, socket or frame from the web,
// FTP, a file, a blob or the application's resources. Only the page's own load (a main frame)
// passes here, and what a data: address holds, which the page carries in itself (a picture
// written into the page); navigations are judged by `navigationAllowed`.
bool blocksFetch(QWebEngineUrlRequestInfo::ResourceType type, const QUrl &url);

enum class Navigation { ownPage, linkClick, other };
// Only the page the preview itself loads is shown; a link the user clicks goes to the system
// when it is a web or mail address, and never replaces the preview.
bool navigationAllowed(Navigation kind, bool mainFrame);
bool handedToSystem(const QUrl &url);

// The script that gives a page setting no colours of its own (no colour scheme, no colour or
// background on its root or body) the dark scheme: light text and, for a drawing that names
// no fill, light shapes. Its rules weigh nothing, so any rule of the page's own still wins.
QString darkSchemeScript();

// The script, run first in every page and frame, that makes `URL.createObjectURL` refuse: the
// engine lets a page load the blob addresses it makes, which are to be blocked like any other.
QString noBlobsScript();

// Blocks every fetch `blocksFetch` refuses, whatever page asks for it.
class Interceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
};

} // namespace kestrel::WebPreview
