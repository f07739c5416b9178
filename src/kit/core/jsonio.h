#pragma once

// The byte-level half of the strict JSON layer: a reader that walks JSON text once,
// straight into records, and a writer that emits compact JSON without building a
// document first. Records never use these directly; json.h drives them from `fields()`.
// Working on the bytes keeps large payloads (a base64 media file) from being copied
// through a document and a UTF-16 string before they are decoded.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace kestrel::json {

class ReadContext;

class Reader {
public:
    enum class Kind { object, array, string, number, boolean, null, invalid };

    // Containers nested deeper than this are refused rather than risk the stack.
    static constexpr int maxDepth = 512;

    // A writer in JavaScript escapes a string's lone surrogates ("\ud800") instead of refusing
    // them; a reader of such a peer's text keeps them as the lone UTF-16 units they stand for.
    enum class LoneSurrogates { refuse, keep };

    explicit Reader(QByteArrayView text, LoneSurrogates lone = LoneSurrogates::refuse)
        : m_begin(text.data()), m_pos(text.data()), m_end(text.data() + text.size()), m_lone(lone)
    {
    }

    // The kind of the next value, after white space; `invalid` when no value can start here.
    Kind peek();
    static QString kindName(Kind kind);

    // Each reads one value of its kind (the caller has checked `peek`); false on broken JSON,
    // reported to `ctx` as such.
    bool readString(QString &out, ReadContext &ctx);
    bool readBool(bool &out, ReadContext &ctx);
    bool readNull(ReadContext &ctx);

    struct Number {
        bool integral = false; // written without fraction or exponent, and fits in 64 bits
        bool tooLong = false;  // written without fraction or exponent, but beyond 64 bits
        qint64 integer = 0;
        double real = 0;
    };
    bool readNumber(Number &out, ReadContext &ctx);

    // A string holding standard base64 with padding; `malformed` tells a string that is
    // valid JSON but not base64 from broken JSON.
    bool readBase64(QByteArray &out, bool &malformed, ReadContext &ctx);

    // Objects: beginObject, then nextKey until it reports the end; after each key the
    // caller reads or skips the value. `first` starts true and belongs to the caller, so
    // nested containers keep their own. The key stays valid until the next call.
    bool beginObject(ReadContext &ctx);
    bool nextKey(bool &first, QByteArrayView &key, bool &end, ReadContext &ctx);
    // The object at the cursor, member by member: `member(key)` reads or skips the value, and
    // returns false to stop, as broken JSON does. True once the object has ended.
    template <class Member>
    bool forEachMember(ReadContext &ctx, Member &&member)
    {
        if (!beginObject(ctx))
            return false;
        bool first = true;
        bool end = false;
        QByteArrayView key;
        for (;;) {
            if (!nextKey(first, key, end, ctx))
                return false;
            if (end)
                return true;
            if (!member(key))
                return false;
        }
    }
    bool beginArray(ReadContext &ctx);
    bool nextElement(bool &first, bool &end, ReadContext &ctx);

    bool skipValue(ReadContext &ctx);
    // The text of the next value, checked but not interpreted.
    bool captureValue(QByteArrayView &text, ReadContext &ctx);
    // Only white space is left.
    bool finish(ReadContext &ctx);

    // Reports broken JSON at the current position; always false.
    bool syntaxError(ReadContext &ctx, const char *what);

private:
    void skipSpace();
    bool scanString(const char *&contentEnd, bool &escaped, bool &ascii, ReadContext &ctx);
    static void unescape(QByteArrayView content, QByteArray &out);
    static QString unescapeToUtf16(QByteArrayView content);
    // The string at the cursor with its escapes resolved (into the scratch buffer when it has
    // any, so the view lasts until the next string); ascii tells whether it is plain ASCII.
    bool takeString(QByteArrayView &bytes, bool &ascii, ReadContext &ctx);
    bool nextMember(bool &first, bool &end, char close, ReadContext &ctx);

    const char *m_begin;
    const char *m_pos;
    const char *m_end;
    LoneSurrogates m_lone;
    int m_depth = 0;
    QByteArray m_scratch;
};

class Writer {
public:
    QByteArray &bytes() { return m_out; }

    void writeString(QStringView text);
    void writeKey(QLatin1StringView key);
    void writeKey(QStringView key);
    void writeBool(bool value) { m_out.append(value ? "true" : "false"); }
    void writeInteger(qint64 value) { m_out.append(QByteArray::number(value)); }
    // The caller refuses numbers that are not finite before they get here.
    void writeDouble(double value);
    void writeBase64(QByteArrayView data);
    void writeRaw(QByteArrayView json) { m_out.append(json); }
    void beginObject() { m_out.append('{'); m_first = true; }
    void endObject() { m_out.append('}'); m_first = false; }
    void beginArray() { m_out.append('['); m_first = true; }
    void endArray() { m_out.append(']'); m_first = false; }
    // Before each element of an array.
    void separator();

private:
    QByteArray m_out;
    bool m_first = false;
};

} // namespace kestrel::json
