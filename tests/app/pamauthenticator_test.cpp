// The owner's password through the real PAM library and modules, on service files of the test's
// own (the system's are never touched): a stack that always agrees, one that never does, and
// one whose module reads the typed secret and compares it.
#include "app/pamauthenticator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

bool write(const QString &path, const QByteArray &text, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return true;
}

TEST(PamAuthenticatorTest, RunsTheConfiguredServiceOnTheTypedSecret)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Reads the secret PAM hands it on its input, up to the NUL that ends it.
    const QString checker = folder.filePath(u"check.sh"_s);
    ASSERT_TRUE(write(checker, "#!/bin/bash\nIFS= read -r -d '' typed; [ \"$typed\" = 's3cret w\xc3\xb6rd' ]\n", true));
    const struct {
        const char *name;
        QByteArray service;
        QByteArray typed;
        bool passes;
    } cases[] = {
        {"a stack that agrees", "auth required pam_permit.so\naccount required pam_permit.so\n", "anything", true},
        {"a stack that refuses", "auth required pam_deny.so\naccount required pam_permit.so\n", "anything", false},
        {"the right secret", "auth required pam_exec.so expose_authtok quiet " + checker.toUtf8()
                                 + "\naccount required pam_permit.so\n",
         "s3cret w\xc3\xb6rd", true},
        {"a wrong secret", "auth required pam_exec.so expose_authtok quiet " + checker.toUtf8()
                               + "\naccount required pam_permit.so\n",
         "s3cret", false},
        {"a refused account", "auth required pam_permit.so\naccount required pam_deny.so\n", "anything", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write(folder.filePath(u"kestrel"_s), c.service));
        PamAuthenticator pam(folder.path());
        ASSERT_TRUE(pam.available());
        EXPECT_EQ(pam.service(), u"kestrel"_s);
        EXPECT_FALSE(pam.account().isEmpty());
        EXPECT_EQ(QCoro::waitFor(pam.check(c.typed)), c.passes);
    }
}

TEST(PamAuthenticatorTest, FallsBackToTheSignInStackAndWithoutOneCannotAsk)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    PamAuthenticator none(folder.path());
    EXPECT_FALSE(none.available()) << "no service to run: the approval goes ahead unasked";
    EXPECT_FALSE(QCoro::waitFor(none.check("anything")));

    ASSERT_TRUE(write(folder.filePath(u"login"_s), "auth required pam_permit.so\naccount required pam_permit.so\n"));
    PamAuthenticator login(folder.path());
    EXPECT_EQ(login.service(), u"login"_s);
    EXPECT_TRUE(QCoro::waitFor(login.check("anything")));

    ASSERT_TRUE(write(folder.filePath(u"kestrel"_s), "auth required pam_deny.so\naccount required pam_permit.so\n"));
    PamAuthenticator own(folder.path());
    EXPECT_EQ(own.service(), u"kestrel"_s) << "a service of Kestrel's own comes first";
    EXPECT_FALSE(QCoro::waitFor(own.check("anything")));
}

} // namespace
} // namespace kestrel::test
