/*
 * Reads JSON text in one forward pass and writes compact JSON into a byte array. Reader keeps a
 * cursor, m_pos: peek names the next value by its first byte, and the matching read function
 * checks that value and moves the cursor past it. Arrays and objects step through nextMember,
 * which handles commas, closing brackets and depth. A failure leaves its message in the
 * ReadContext and returns false, which callers pass straight up. Writer appends to m_out and uses
 * m_first to tell when a comma is due.
 */
#include "kit/core/jsonio.h"

#include "kit/core/base64.h"
#include "kit/core/json.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrel::json {
namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (the caller checked there are four bytes), or -1.
int hex4(const char *p)
{
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0)
            return -1;
        // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 14 * 16 + 9 =
        // 233.
        value = value * 16 + digit;
    }
    return value;
}

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
int utf8SequenceLength(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = p[0];
    int length = 0;
    char32_t min = 0;
    char32_t code = 0;
    // The lead byte gives the length, its own payload bits and the smallest code point that needs
    // this length. C0 and C1 are left out because they could only start an overlong form of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, min = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, min = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, min = 0x10000, code = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the
    // input is refused and never read past.
    if (end - p < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Encodes without checking for surrogates; unescape relies on that for a kept lone one. For 0xE9
// the two-byte branch gives C3 A9.
void appendUtf8(QByteArray &out, char32_t code)
{
    if (code < 0x80) {
        out.append(char(code));
    } else if (code < 0x800) {
        out.append(char(0xC0 | (code >> 6)));
        out.append(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.append(char(0xE0 | (code >> 12)));
        out.append(char(0x80 | ((code >> 6) & 0x3F)));
        out.append(char(0x80 | (code & 0x3F)));
    } else {
        out.append(char(0xF0 | (code >> 18)));
        out.append(char(0x80 | ((code >> 12) & 0x3F)));
        out.append(char(0x80 | ((code >> 6) & 0x3F)));
        out.append(char(0x80 | (code & 0x3F)));
    }
}

bool decodeBase64(QByteArrayView text, QByteArray &out)
{
    const qsizetype size = Base64::decodedSize(text);
    if (size < 0)
        return false;
    // Decoding goes into a fresh buffer, so out changes only when the whole text decodes.
    QByteArray bytes(size, Qt::Uninitialized);
    if (!Base64::decode(text, bytes.data()))
        return false;
    out = std::move(bytes);
    return true;
}

} // namespace

QString Reader::kindName(Kind kind)
{
    switch (kind) {
    case Kind::object: return QStringLiteral("an object");
    case Kind::array: return QStringLiteral("an array");
    case Kind::string: return QStringLiteral("a string");
    case Kind::number: return QStringLiteral("a number");
    case Kind::boolean: return QStringLiteral("a boolean");
    case Kind::null: return QStringLiteral("null");
    case Kind::invalid: break;
    }
    return QStringLiteral("nothing");
}

// Takes the offset from m_pos, so a caller that knows the exact byte moves m_pos there first. The
// result is always false, which lets readers report and fail in one return statement.
bool Reader::syntaxError(ReadContext &ctx, const char *what)
{
    ctx.failSyntax(QStringLiteral("not JSON: %1 at byte %2").arg(QLatin1StringView(what)).arg(m_pos - m_begin));
    return false;
}

void Reader::skipSpace()
{
    while (m_pos < m_end && (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t'))
        ++m_pos;
}

// Skips white space and leaves m_pos on the value's first byte, where the read functions expect
// it; they skip none themselves. Only that byte is looked at: "tru" counts as a boolean here and
// is refused later by readBool. The end of the input gives invalid too.
Reader::Kind Reader::peek()
{
    skipSpace();
    if (m_pos == m_end)
        return Kind::invalid;
    switch (*m_pos) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        return Kind::number;
    default: return Kind::invalid;
    }
}

// Checks one string from its opening quote: escapes, UTF-8 and control characters.
bool Reader::scanString(const char *&contentEnd, bool &escaped, bool &ascii, ReadContext &ctx)
{
    // On success m_pos stays on the opening quote, so the caller can still cut out the content
    // between it and contentEnd. On failure m_pos moves to the offending byte for the message.
    escaped = false;
    ascii = true;
    const auto *p = reinterpret_cast<const unsigned char *>(m_pos + 1);
    const auto *end = reinterpret_cast<const unsigned char *>(m_end);
    while (p < end) {
        const unsigned char c = *p;
        if (c == '"') {
            contentEnd = reinterpret_cast<const char *>(p);
            return true;
        }
        if (c < 0x20) {
            m_pos = reinterpret_cast<const char *>(p);
            return syntaxError(ctx, "control character in a string");
        }
        if (c == '\\') {
            escaped = true;
            // A backslash as the last byte leaves the loop and is reported as an unterminated
            // string.
            if (end - p < 2)
                break;
            switch (p[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                p += 2;
                continue;
            case 'u': {
                // The escape takes six bytes, so hex4 runs only when all of them are there; a
                // short one gets -1 and fails like a bad digit.
                const int unit = end - p >= 6 ? hex4(reinterpret_cast<const char *>(p + 2)) : -1;
                bool ok = unit >= 0;
                if (ok && unit >= 0xD800 && unit <= 0xDFFF) {
                    // A high surrogate followed by an escaped low one is a pair; anything else is lone.
                    const int low = unit <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u'
                        ? hex4(reinterpret_cast<const char *>(p + 8)) : -1;
                    if (low >= 0xDC00 && low <= 0xDFFF)
                        p += 6;
                    else
                        ok = m_lone == LoneSurrogates::keep;
                }
                if (!ok) {
                    m_pos = reinterpret_cast<const char *>(p);
                    return syntaxError(ctx, "bad \\u escape");
                }
                p += 6;
                continue;
            }
            default:
                m_pos = reinterpret_cast<const char *>(p);
                return syntaxError(ctx, "bad escape");
            }
        }
        if (c >= 0x80) {
            ascii = false;
            const int length = utf8SequenceLength(p, end);
            if (length == 0) {
                m_pos = reinterpret_cast<const char *>(p);
                return syntaxError(ctx, "invalid UTF-8");
            }
            p += length;
            continue;
        }
        ++p;
    }
    m_pos = m_end;
    return syntaxError(ctx, "unterminated string");
}

// Resolves the escapes of content that scanString has checked.
void Reader::unescape(QByteArrayView content, QByteArray &out)
{
    out.clear();
    out.reserve(content.size());
    const char *p = content.data();
    const char *end = p + content.size();
    while (p < end) {
        const char *slash = static_cast<const char *>(std::memchr(p, '\\', size_t(end - p)));
        if (!slash) {
            out.append(p, end - p);
            break;
        }
        out.append(p, slash - p);
        // scanString refused a backslash with nothing after it, so this byte exists, and so do the
        // four hex digits after a 'u'.
        const char e = slash[1];
        p = slash + 2;
        switch (e) {
        case 'b': out.append('\b'); break;
        case 'f': out.append('\f'); break;
        case 'n': out.append('\n'); break;
        case 'r': out.append('\r'); break;
        case 't': out.append('\t'); break;
        case 'u': {
            char32_t code = char32_t(hex4(p));
            p += 4;
            if (code >= 0xD800 && code <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                const int low = hex4(p + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Each half carries ten bits: for D83D and DE00 this is 0x10000 + (0x3D << 10)
                    // + 0x200 = 0x1F600. A high half without a low one keeps its own value.
                    code = 0x10000 + ((code - 0xD800) << 10) + (char32_t(low) - 0xDC00);
                    p += 6;
                }
            }
            // A kept lone surrogate comes out in its three-byte form, which no key or base64 text
            // matches; strings read as text take the UTF-16 road instead.
            appendUtf8(out, code);
            break;
        }
        default: out.append(e); break; // '"', '\\' and '/'
        }
    }
}

// The same, straight into UTF-16 in one pass: each escaped unit stays one unit, so a lone surrogate
// stays what it was and a pair joins by itself.
QString Reader::unescapeToUtf16(QByteArrayView content)
{
    QString out(content.size(), Qt::Uninitialized); // never more units than bytes
    auto *d = reinterpret_cast<char16_t *>(out.data());
    const auto *p = reinterpret_cast<const unsigned char *>(content.data());
    const auto *end = p + content.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c == '\\') {
            const char e = char(p[1]);
            p += 2;
            switch (e) {
            case 'b': *d++ = u'\b'; break;
            case 'f': *d++ = u'\f'; break;
            case 'n': *d++ = u'\n'; break;
            case 'r': *d++ = u'\r'; break;
            case 't': *d++ = u'\t'; break;
            case 'u':
                *d++ = char16_t(hex4(reinterpret_cast<const char *>(p)));
                p += 4;
                break;
            default: *d++ = char16_t(e); break; // '"', '\\' and '/'
            }
        } else if (c < 0x80) {
            *d++ = c;
            ++p;
        } else if (c < 0xE0) { // scanString checked every sequence
            *d++ = char16_t((c & 0x1F) << 6 | (p[1] & 0x3F));
            p += 2;
        } else if (c < 0xF0) {
            *d++ = char16_t((c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
            p += 3;
        } else {
            // A four-byte sequence lies above 0xFFFF and becomes two units, still fewer than its
            // bytes, so the buffer sized by bytes holds.
            const char32_t code = char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12
                | char32_t(p[2] & 0x3F) << 6 | char32_t(p[3] & 0x3F);
            *d++ = QChar::highSurrogate(code);
            *d++ = QChar::lowSurrogate(code);
            p += 4;
        }
    }
    // The string was sized for the worst case and left uninitialized, so it must be cut back to
    // the units really written.
    out.truncate(d - reinterpret_cast<const char16_t *>(out.constData()));
    return out;
}

// Gives the content as UTF-8 without its quotes. Unescaped content is a view into the input;
// escaped content is a view into m_scratch, which the next escaped string taken this way
// overwrites. A caller that reads on while it needs the bytes must copy them first.
bool Reader::takeString(QByteArrayView &bytes, bool &ascii, ReadContext &ctx)
{
    const char *contentEnd = nullptr;
    bool escaped = false;
    ascii = true;
    if (!scanString(contentEnd, escaped, ascii, ctx))
        return false;
    const QByteArrayView content(m_pos + 1, contentEnd - m_pos - 1);
    m_pos = contentEnd + 1;
    if (escaped) { // an escape may stand for any character
        unescape(content, m_scratch);
        bytes = m_scratch;
        ascii = false;
    } else {
        bytes = content;
    }
    return true;
}

bool Reader::readString(QString &out, ReadContext &ctx)
{
    const char *contentEnd = nullptr;
    bool escaped = false;
    bool ascii = true;
    if (!scanString(contentEnd, escaped, ascii, ctx))
        return false;
    const QByteArrayView content(m_pos + 1, contentEnd - m_pos - 1);
    m_pos = contentEnd + 1;
    // Text with escapes skips unescape and goes to UTF-16 directly, so a lone surrogate let
    // through by m_lone survives. For pure ASCII the Latin-1 conversion gives the same text as
    // UTF-8 without decoding sequences.
    if (escaped)
        out = unescapeToUtf16(content);
    else
        out = ascii ? QString::fromLatin1(content) : QString::fromUtf8(content);
    return true;
}

bool Reader::readBase64(QByteArray &out, bool &malformed, ReadContext &ctx)
{
    // Base64 holds no quote, backslash, control or non-ASCII byte: when the bytes up to the next
    // quote decode, they are the whole string, and decoding checked them in the same pass.
    if (const char *open = m_pos + 1; open <= m_end) {
        if (const auto *quote = static_cast<const char *>(std::memchr(open, '"', size_t(m_end - open)));
            quote && decodeBase64(QByteArrayView(open, quote - open), out)) {
            m_pos = quote + 1;
            malformed = false;
            return true;
        }
    }
    QByteArrayView text; // a writer may have escaped "/" as "\/"
    bool ascii = true;
    if (!takeString(text, ascii, ctx))
        return false;
    // A string that is valid JSON but not base64 still returns true, with m_pos past it. The
    // caller can then report a wrong field with its path instead of broken JSON.
    malformed = !decodeBase64(text, out);
    return true;
}

bool Reader::readBool(bool &out, ReadContext &ctx)
{
    // Only the literal itself is compared. For "truex" the cursor stops on the x, which nextMember
    // or finish then refuses.
    if (m_end - m_pos >= 4 && std::memcmp(m_pos, "true", 4) == 0) {
        m_pos += 4;
        out = true;
        return true;
    }
    if (m_end - m_pos >= 5 && std::memcmp(m_pos, "false", 5) == 0) {
        m_pos += 5;
        out = false;
        return true;
    }
    return syntaxError(ctx, "unknown literal");
}

bool Reader::readNull(ReadContext &ctx)
{
    if (m_end - m_pos >= 4 && std::memcmp(m_pos, "null", 4) == 0) {
        m_pos += 4;
        return true;
    }
    return syntaxError(ctx, "unknown literal");
}

bool Reader::readNumber(Number &out, ReadContext &ctx)
{
    out = Number{};
    const char *start = m_pos;
    const char *p = m_pos;
    const auto digit = [&](const char *q) { return q < m_end && *q >= '0' && *q <= '9'; };
    const bool negative = p < m_end && *p == '-';
    if (negative)
        ++p;
    if (!digit(p))
        return syntaxError(ctx, "bad number");
    const char *intStart = p;
    // A leading zero stands alone, as JSON demands: "012" ends after the 0, and the 1 is left for
    // the caller to trip over.
    if (*p == '0')
        ++p;
    else
        while (digit(p))
            ++p;
    const char *intEnd = p;
    bool fraction = false;
    bool negativeExponent = false;
    bool exponent = false;
    if (p < m_end && *p == '.') {
        ++p;
        if (!digit(p))
            return syntaxError(ctx, "bad number");
        while (digit(p))
            ++p;
        fraction = true;
    }
    if (p < m_end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < m_end && (*p == '+' || *p == '-'))
            negativeExponent = *p++ == '-';
        if (!digit(p))
            return syntaxError(ctx, "bad number");
        while (digit(p))
            ++p;
        exponent = true;
    }
    // Errors above this point are reported at the number's first byte, those below just past its
    // last one.
    m_pos = p;

    if (!fraction && !exponent) {
        // Magnitudes up to 2^63 fit when negative, 2^63 - 1 otherwise.
        quint64 magnitude = 0;
        bool fits = true;
        // Overflow of 64 bits ends the loop through fits, before a wrapped magnitude could pass
        // the limit check below.
        for (const char *q = intStart; q < intEnd && fits; ++q)
            fits = !__builtin_mul_overflow(magnitude, 10u, &magnitude)
                && !__builtin_add_overflow(magnitude, quint64(*q - '0'), &magnitude);
        const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
        if (fits && magnitude <= limit) {
            out.integral = true;
            // Negated while unsigned, because the magnitude 2^63 has no positive qint64: 0 - 2^63
            // wraps to 2^63, which converts to the smallest qint64.
            out.integer = negative ? qint64(0 - magnitude) : qint64(magnitude);
            out.real = double(out.integer);
            return true;
        }
        // The number is still converted to a double below. 9223372036854775808 thus reads into a
        // double field as 2^63, while an integer field sees tooLong and refuses it.
        out.tooLong = true;
    }
    out.integral = false;
    double value = 0;
    // Starts at the sign, which from_chars takes when it is a minus. It uses no locale, so the
    // decimal point is always a dot.
    const auto result = std::from_chars(start, p, value);
    if (result.ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large has no finite value and is refused.
        const bool tiny = exponent ? negativeExponent : (intEnd - intStart == 1 && *intStart == '0');
        if (!tiny)
            return syntaxError(ctx, "number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != p) {
        return syntaxError(ctx, "bad number");
    }
    out.real = value;
    return true;
}

bool Reader::beginObject(ReadContext &ctx)
{
    // Values nest through recursive calls, so this limit also bounds the stack. nextMember lowers
    // m_depth again at the closing bracket.
    if (m_depth >= maxDepth)
        return syntaxError(ctx, "nested too deeply");
    ++m_depth;
    // Steps over the bracket unchecked; the caller has already seen it through peek. Both kinds of
    // bracket are one byte, so beginArray can share this.
    ++m_pos;
    return true;
}

bool Reader::beginArray(ReadContext &ctx)
{
    return beginObject(ctx);
}

bool Reader::nextMember(bool &first, bool &end, char close, ReadContext &ctx)
{
    skipSpace();
    if (m_pos == m_end)
        return syntaxError(ctx, "unexpected end");
    // Accepted before any element only, which is how an empty container ends. The caller starts
    // each container with first set to true.
    if (*m_pos == close && first) {
        ++m_pos;
        --m_depth;
        end = true;
        return true;
    }
    if (!first) {
        if (*m_pos == close) {
            ++m_pos;
            --m_depth;
            end = true;
            return true;
        }
        if (*m_pos != ',')
            return syntaxError(ctx, close == '}' ? "expected \",\" or \"}\"" : "expected \",\" or \"]\"");
        // After a comma a closing bracket no longer ends the container. "[1,]" returns here with
        // end false, and reading the element then fails on the "]"; in an object nextKey misses
        // its quote.
        ++m_pos;
        skipSpace();
    }
    first = false;
    end = false;
    return true;
}

bool Reader::nextKey(bool &first, QByteArrayView &key, bool &end, ReadContext &ctx)
{
    if (!nextMember(first, end, '}', ctx))
        return false;
    if (end)
        return true;
    // White space after a comma may have run to the end of the input, so the end is tested again
    // before the byte is read.
    if (m_pos == m_end || *m_pos != '"')
        return syntaxError(ctx, "expected a key");
    bool ascii = true;
    if (!takeString(key, ascii, ctx))
        return false;
    skipSpace();
    if (m_pos == m_end || *m_pos != ':')
        return syntaxError(ctx, "expected \":\"");
    ++m_pos;
    return true;
}

bool Reader::nextElement(bool &first, bool &end, ReadContext &ctx)
{
    return nextMember(first, end, ']', ctx);
}

bool Reader::skipValue(ReadContext &ctx)
{
    switch (peek()) {
    case Kind::object:
        // Skipped values get the same checks as read ones, so broken JSON under an unknown key
        // still fails the whole message.
        return forEachMember(ctx, [&](QByteArrayView) { return skipValue(ctx); });
    case Kind::array: {
        if (!beginArray(ctx))
            return false;
        bool first = true;
        bool end = false;
        while (nextElement(first, end, ctx)) {
            if (end)
                return true;
            if (!skipValue(ctx))
                return false;
        }
        // nextElement has failed here and already recorded why.
        return false;
    }
    case Kind::string: {
        const char *contentEnd = nullptr;
        bool escaped = false;
        bool ascii = true;
        if (!scanString(contentEnd, escaped, ascii, ctx))
            return false;
        m_pos = contentEnd + 1;
        return true;
    }
    case Kind::number: {
        Number n;
        return readNumber(n, ctx);
    }
    case Kind::boolean: {
        bool b = false;
        return readBool(b, ctx);
    }
    case Kind::null: return readNull(ctx);
    case Kind::invalid: break;
    }
    return syntaxError(ctx, "expected a value");
}

bool Reader::captureValue(QByteArrayView &text, ReadContext &ctx)
{
    skipSpace();
    // Taken after the white space, so the text starts at the value's first byte. It is a view into
    // the input, escapes untouched, and lasts only as long as the input does.
    const char *start = m_pos;
    if (!skipValue(ctx))
        return false;
    text = QByteArrayView(start, m_pos - start);
    return true;
}

bool Reader::finish(ReadContext &ctx)
{
    // Only white space may follow the value; decode calls this last, so a second value on the line
    // is refused.
    skipSpace();
    return m_pos == m_end || syntaxError(ctx, "garbage after the value");
}

// Called before each key by writeKey and before each list element by emit. The functions that
// write values add no comma, so a value after its key gets none.
void Writer::separator()
{
    if (!m_first)
        m_out.append(',');
    m_first = false;
}

void Writer::writeString(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    m_out.reserve(m_out.size() + utf8.size() + 2);
    m_out.append('"');
    const char *p = utf8.constData();
    const char *end = p + utf8.size();
    // Start of the bytes not yet copied. Plain stretches go out in one append: for "a\nb" the a is
    // flushed at the line feed, the escape follows, and run restarts at b.
    const char *run = p;
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Bytes of multi-byte UTF-8 characters are all 0x80 or more and pass through unescaped.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        m_out.append(run, p - run);
        run = p + 1;
        switch (c) {
        case '"': m_out.append("\\\""); break;
        case '\\': m_out.append("\\\\"); break;
        case '\b': m_out.append("\\b"); break;
        case '\f': m_out.append("\\f"); break;
        case '\n': m_out.append("\\n"); break;
        case '\r': m_out.append("\\r"); break;
        case '\t': m_out.append("\\t"); break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
            m_out.append(escape, sizeof escape);
        }
        }
    }
    m_out.append(run, p - run);
    m_out.append('"');
}

void Writer::writeKey(QLatin1StringView key)
{
    separator();
    m_out.append('"');
    // Copied byte for byte, so a field's key must be ASCII without quotes, backslashes or control
    // characters. Map keys can hold anything and take the other overload, which escapes them.
    m_out.append(key.data(), key.size());
    m_out.append("\":");
}

void Writer::writeKey(QStringView key)
{
    separator();
    writeString(key);
    m_out.append(':');
}

void Writer::writeDouble(double value)
{
    // The shortest digits that read back as the same double: 0.1 gives 0.1, and 1.0 gives 1. The
    // value must be finite, which emit checks first, since Qt would write "nan" or "inf", and
    // neither is JSON.
    m_out.append(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
}

void Writer::writeBase64(QByteArrayView data)
{
    const qsizetype start = m_out.size();
    const qsizetype chars = Base64::encodedSize(data.size());
    m_out.resize(start + chars + 2);
    // Taken after the resize, which may move the buffer. The text is encoded in place: three bytes
    // give four characters, with the quotes at offsets 0 and 5.
    char *dst = m_out.data() + start;
    dst[0] = '"';
    Base64::encode(data, dst + 1);
    dst[chars + 1] = '"';
}

} // namespace kestrel::json
