#pragma once

#include <QHashFunctions>
#include <QSet>
#include <QString>

namespace kestrel {

// How a file is shown. Never sent: each side derives it from what was read.
class FileKind {
public:
    enum Value { image, pdf, audio, video, svg, html, markdown, text, binary };

    // Media files above this many bytes are sent without their bytes, so they show as binary.
    static constexpr qint64 mediaByteLimit = 26214400;

    constexpr FileKind(Value value = binary) : m_value(value) {}

    // Media extensions decide by whether bytes were read; everything else needs text,
    // so a file read as neither is binary.
    static FileKind of(QStringView path, bool hasText, bool hasData);
    // Whether the file service should read the file as bytes rather than text.
    static bool isMedia(QStringView path);
    // The text after the last "." of the last path component, lower-cased; empty without one.
    static QString extension(QStringView path);

    static const QSet<QString> &imageExtensions();
    static const QSet<QString> &audioExtensions();
    static const QSet<QString> &videoExtensions();

    constexpr Value value() const { return m_value; }
    // Kinds with a rendered view besides their source text.
    constexpr bool isRendered() const { return m_value == svg || m_value == html || m_value == markdown; }

    friend constexpr auto operator<=>(FileKind, FileKind) = default;
    friend constexpr bool operator==(FileKind, FileKind) = default;

private:
    Value m_value;
};

inline size_t qHash(FileKind kind, size_t seed = 0) noexcept { return ::qHash(int(kind.value()), seed); }

} // namespace kestrel
