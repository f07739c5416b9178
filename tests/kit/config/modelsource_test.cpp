#include "kit/config/modelsource.h"

#include "kit/model/recordtest.h"

#include "support/printers.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

ModelSource source(const QString &providerID, const QString &baseURL)
{
    ModelSource s;
    s.id = u"5A1D7E0C-0000-4000-8000-000000000001"_s;
    s.providerID = providerID;
    s.baseURL = baseURL;
    return s;
}

TEST(ModelSource, ValidatesProviderIdBeforeBaseURL)
{
    const QString badURL = u"The base URL must start with http:// or https://."_s;
    struct Case {
        QString providerID;
        QString baseURL;
        std::optional<QString> message;
    };
    const Case cases[] = {
        {u"  vllm  "_s, u"http://localhost:8000/v1"_s, std::nullopt},
        {u"my vllm"_s, u"http://localhost:8000/v1"_s, u"The provider id can't contain slashes or spaces."_s},
        {u"a/b"_s, u"http://localhost:8000/v1"_s, u"The provider id can't contain slashes or spaces."_s},
        {u"vllm\t1"_s, u"http://localhost:8000/v1"_s, u"The provider id can't contain slashes or spaces."_s},
        {u""_s, u"http://localhost:8000/v1"_s, u"The provider id is empty."_s},
        {u"   "_s, u"http://localhost:8000/v1"_s, u"The provider id is empty."_s},
        {u""_s, u""_s, u"The provider id is empty."_s},
        {u"vllm"_s, u"HTTPS://Host:8443/v1"_s, std::nullopt},
        {u"vllm"_s, u"localhost:8000/v1"_s, badURL},
        {u"vllm"_s, u"ftp://host/v1"_s, badURL},
        {u"vllm"_s, u"http:///v1"_s, badURL},
        {u"vllm"_s, u""_s, badURL},
        {u"vllm"_s, u"   "_s, badURL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString(u"["_s + c.providerID + u"] ["_s + c.baseURL + u"]"_s).toStdString());
        EXPECT_EQ(source(c.providerID, c.baseURL).validate(), c.message);
    }
}

TEST(ModelSource, RefusesAKeyWithControlCharacters)
{
    for (const QString &key : {u"sk-1\r\nX-Other: 1"_s, u"sk\u0000x"_s, u"sk\u2028x"_s}) {
        ModelSource s = source(u"vllm"_s, u"http://h/v1"_s);
        s.apiKey = key;
        EXPECT_EQ(s.validate(), QString(apiKeyControlCharactersMessage));
    }
    ModelSource plain = source(u"vllm"_s, u"http://h/v1"_s);
    plain.apiKey = u"sk-ünïcode key"_s;
    EXPECT_EQ(plain.validate(), std::nullopt);
}

TEST(ModelSource, FormsTheListingURLFromTheBaseAsWritten)
{
    struct Case {
        QString baseURL;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {u"http://localhost:8000/v1"_s, u"http://localhost:8000/v1/models"_s},
        {u"http://localhost:8000/v1/"_s, u"http://localhost:8000/v1/models"_s},
        {u"  http://localhost:8000/v1 \n"_s, u"http://localhost:8000/v1/models"_s},
        {u"\u00a0http://localhost:8000/v1\u00a0"_s, u"http://localhost:8000/v1/models"_s},
        {u"http://host/v1//"_s, u"http://host/v1//models"_s},
        {u"HTTPS://Host:8443/v1"_s, u"HTTPS://Host:8443/v1/models"_s},
        {u""_s, std::nullopt},
        {u"not a url at all"_s, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baseURL.toStdString());
        EXPECT_EQ(source(u"p"_s, c.baseURL).modelsURL(), c.expected);
    }
}

TEST(ModelSource, PackageAndSwitchDefaults)
{
    ModelSource s = source(u"p"_s, u"http://h/v1"_s);
    EXPECT_EQ(s.effectiveNpm(), u"@ai-sdk/openai-compatible"_s);
    s.npm = u""_s;
    EXPECT_EQ(s.effectiveNpm(), u"@ai-sdk/openai-compatible"_s);
    s.npm = u" @ai-sdk/openai"_s;
    EXPECT_EQ(s.effectiveNpm(), u" @ai-sdk/openai"_s);

    EXPECT_TRUE(s.isEnabled());
    s.enabled = true;
    EXPECT_TRUE(s.isEnabled());
    s.enabled = false;
    EXPECT_FALSE(s.isEnabled());
}

TEST(ModelSource, JsonForm)
{
    test::expectRoundTrip<ModelSource>(R"({"id": "A", "providerID": "p", "name": "", "baseURL": "http://h/v1"})");
    test::expectRoundTrip<ModelSource>(
        R"({"id": "A", "providerID": "p", "name": "Home", "baseURL": "http://h/v1", "apiKey": "k", "npm": "x",
            "enabled": false, "created": 10.5, "lastChecked": 20, "lastError": "e", "lastModelCount": 12})");
    test::expectUnreadable<ModelSource>(R"({"id": "A", "providerID": "p", "baseURL": "http://h/v1"})");
    test::expectUnreadable<ModelSource>(R"({"id": "A", "providerID": 1, "name": "", "baseURL": "http://h/v1"})");

    // An absent switch is not the same record as one switched on.
    ModelSource a = source(u"p"_s, u"http://h/v1"_s);
    ModelSource b = a;
    b.enabled = true;
    EXPECT_NE(a, b);
}

TEST(ModelSource, MasksSecretsInURLs)
{
    struct Case {
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {u"http://localhost:8000/v1"_s, u"http://localhost:8000/v1"_s},
        {u"https://user:pass@host/v1"_s, u"https://***@host/v1"_s},
        {u"https://host/v1?api_key=sk-1&v=2&flag"_s, u"https://host/v1?api_key=***&v=***&flag"_s},
        {u"Error transferring https://me:sk-9@host/v1/models?key=sk-9 - server replied: Not Found"_s,
         u"Error transferring https://***@host/v1/models?key=*** - server replied: Not Found"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(maskURLsIn(c.text), c.expected);
        EXPECT_FALSE(maskURLsIn(c.text).contains(u"sk-"_s));
    }
}

} // namespace
} // namespace kestrel
