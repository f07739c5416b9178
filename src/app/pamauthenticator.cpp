#include "app/pamauthenticator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QLoggingCategory>
#include <QPromise>
#include <QThread>

#include <qcoro/qcorofuture.h>

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace kestrel {

namespace {

Q_LOGGING_CATEGORY(lcOwner, "kestrel.owner", QtInfoMsg)

struct Conversation {
    const QByteArray *secret;
    QByteArray account;
};

// Frees the answers given so far, wiping each first.
void release(pam_response *answers, int count)
{
    for (int i = 0; i < count; ++i) {
        if (answers[i].resp) {
            explicit_bzero(answers[i].resp, std::strlen(answers[i].resp));
            std::free(answers[i].resp);
        }
    }
    std::free(answers);
}

// Answers the stack's questions: the secret for a hidden prompt, the account for a shown one;
// messages need no answer. PAM frees each answer, and its modules wipe the secrets they read.
int converse(int count, const struct pam_message **messages, struct pam_response **responses, void *data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    const auto *conversation = static_cast<const Conversation *>(data);
    auto *answers = static_cast<pam_response *>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const QByteArray *text = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: text = conversation->secret; break;
        case PAM_PROMPT_ECHO_ON: text = &conversation->account; break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: continue;
        default: release(answers, i); return PAM_CONV_ERR;
        }
        answers[i].resp = strndup(text->constData(), size_t(text->size()));
        if (!answers[i].resp) {
            release(answers, i);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// Runs the service's authentication and account stacks for the account; blocks for as long as
// the stack takes (a failed password waits out the stack's delay).
bool authenticate(const QByteArray &service, const QByteArray &account, const QByteArray &folder,
                  const QByteArray &secret)
{
    Conversation conversation{&secret, account};
    const pam_conv conv{&converse, &conversation};
    pam_handle_t *handle = nullptr;
    int status = folder.isEmpty()
        ? pam_start(service.constData(), account.constData(), &conv, &handle)
        : pam_start_confdir(service.constData(), account.constData(), &conv, folder.constData(), &handle);
    if (status != PAM_SUCCESS) {
        qCWarning(lcOwner, "the system's authentication could not start: %s", pam_strerror(handle, status));
        return false;
    }
    status = pam_authenticate(handle, PAM_SILENT);
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(handle, PAM_SILENT);
    // The outcome only: what was typed never reaches a log.
    if (status != PAM_SUCCESS)
        qCInfo(lcOwner, "owner check refused: %s", pam_strerror(handle, status));
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}

} // namespace

PamAuthenticator::PamAuthenticator(QString configFolder) : m_folder(std::move(configFolder))
{
    if (const passwd *user = getpwuid(getuid()))
        m_account = QString::fromLocal8Bit(user->pw_name);
    // An account without a name has no password to check.
    if (m_account.isEmpty())
        return;
    const QStringList folders = m_folder.isEmpty() ? QStringList{QStringLiteral("/etc/pam.d"), QStringLiteral("/usr/lib/pam.d")}
                                                   : QStringList{m_folder};
    for (const QString &service : {QStringLiteral("kestrel"), QStringLiteral("login")}) {
        for (const QString &folder : folders) {
            if (QFileInfo(QDir(folder).filePath(service)).isFile()) {
                m_service = service;
                return;
            }
        }
    }
}

QCoro::Task<bool> PamAuthenticator::check(QByteArray secret)
{
    if (!available()) {
        wipeSecret(secret);
        co_return false;
    }
    // The stack may wait seconds on a wrong password: it runs on a thread of its own, and the
    // answer comes back through a future, which tells of its end also when it came first.
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> answer = promise->future();
    promise->start();
    auto held = std::make_shared<QByteArray>(std::move(secret));
    QThread *worker = QThread::create([promise, held, service = m_service.toUtf8(), account = m_account.toLocal8Bit(),
                                       folder = QFile::encodeName(m_folder)] {
        const bool passed = authenticate(service, account, folder, *held);
        wipeSecret(*held);
        promise->addResult(passed);
        promise->finish();
    });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    co_return co_await answer;
}

} // namespace kestrel
