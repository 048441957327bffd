/*
 * Keeps text secrets per service and account behind one blocking interface, either in the desktop
 * keyring or in process memory. A keyring call wraps its QtKeychain job in a factory; runJob()
 * queues that on one shared worker thread and waits on a future, and the outcome becomes a value
 * or a SecretStoreError. The worker starts with the first call and stops when the application
 * object is destroyed, after which calls fail as unavailable. The memory store keeps a map under a
 * mutex and can be told to fail.
 */
#include "platform/SecretStore.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <functional>
#include <future>

namespace vm {

// Detail follows a colon and gets no full stop; without it the sentence ends in one, as in "No
// secret service is available."
QString message(const SecretStoreError &error)
{
    QString what;
    switch (error.kind) {
    case SecretStoreError::Kind::unavailable:
        what = QCoreApplication::translate("SecretStore", "No secret service is available");
        break;
    case SecretStoreError::Kind::accessDenied:
        what = QCoreApplication::translate("SecretStore", "Access to the secret service was denied");
        break;
    case SecretStoreError::Kind::failed:
        what = QCoreApplication::translate("SecretStore", "The secret service failed");
        break;
    }
    return error.detail.isEmpty() ? what + QLatin1Char('.') : what + QStringLiteral(": ") + error.detail;
}

// Only `failed` reaches the return after the switch, so the service's own words can appear just
// there; the other kinds have fixed phrases and drop the detail.
QString keyringFailureReason(const SecretStoreError &error)
{
    switch (error.kind) {
    case SecretStoreError::Kind::unavailable:
        return QCoreApplication::translate("SecretStore",
                                           "no keyring service is running (GNOME Keyring or KWallet)");
    case SecretStoreError::Kind::accessDenied:
        return QCoreApplication::translate("SecretStore", "access was refused");
    case SecretStoreError::Kind::failed:
        break;
    }
    return error.detail.isEmpty() ? QCoreApplication::translate("SecretStore", "the keyring service failed")
                                  : error.detail;
}

namespace {

// What a finished keychain job reported.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Answers the waiting caller exactly once: with the job's outcome, or, when the job is dropped
// unfinished because the keychain thread stopped, with "no backend".
class PendingJob {
public:
    // Runs when the last shared owner lets go. Without an answer here, the waiter's future.get()
    // would throw for a broken promise.
    ~PendingJob()
    {
        if (!m_answered)
            m_promise.set_value(
                {QKeychain::NoBackendAvailable,
                 QCoreApplication::translate("SecretStore", "the application is shutting down"),
                 {}});
    }
    std::future<JobOutcome> future() { return m_promise.get_future(); }
    void answer(JobOutcome outcome)
    {
        // A promise takes one value; a second set_value() would throw.
        if (m_answered)
            return;
        m_answered = true;
        m_promise.set_value(std::move(outcome));
    }

private:
    std::promise<JobOutcome> m_promise;
    bool m_answered = false;
};

// The one thread that owns every QtKeychain job (its job queue is a single-threaded singleton).
std::mutex keychainMutex;
// This pointer, the context and the stopped flag are guarded by keychainMutex; the two pointers
// are set together and taken together.
QThread *keychainThread = nullptr;
QObject *keychainContext = nullptr; // lives in keychainThread; parent of every running job
// Never cleared again, so no new thread starts once the application object is gone.
bool keychainStopped = false;

// Runs as a post routine of the application object. It takes the pointers under the lock but waits
// outside it, so a concurrent runJob() can get in, see the flag and return instead of blocking
// until the thread ends.
void stopKeychainThread()
{
    QThread *thread = nullptr;
    QObject *context = nullptr;
    {
        std::lock_guard lock(keychainMutex);
        keychainStopped = true;
        std::swap(thread, keychainThread);
        std::swap(context, keychainContext);
    }
    if (!thread)
        return;
    // The event loop must have ended before the context is deleted: only then may this thread
    // destroy an object, and its child jobs, that belonged to the other one.
    thread->quit();
    thread->wait();
    // Unfinished jobs and undelivered requests go with the context; their waiters get an answer.
    delete context;
    delete thread;
}

// Starts the job made by makeJob on the keychain thread and waits for it to finish.
JobOutcome runJob(std::function<QKeychain::Job *(QObject *parent)> makeJob)
{
    // Shared by the queued call and the finished handler, so that it lives exactly as long as an
    // answer can still come.
    auto pending = std::make_shared<PendingJob>();
    auto future = pending->future();
    {
        // Held until the request is posted, so stopKeychainThread() cannot take and delete the
        // context between the check and invokeMethod().
        std::lock_guard lock(keychainMutex);
        if (keychainStopped || !QCoreApplication::instance())
            return {QKeychain::NoBackendAvailable,
                    QCoreApplication::translate("SecretStore", "no application object"),
                    {}};
        if (!keychainThread) {
            keychainThread = new QThread;
            keychainThread->setObjectName(QStringLiteral("keychain"));
            // Has no parent, because an object with one cannot be moved to another thread.
            keychainContext = new QObject;
            keychainContext->moveToThread(keychainThread);
            keychainThread->start();
            qAddPostRoutine(stopKeychainThread);
        }
        QObject *context = keychainContext;
        QMetaObject::invokeMethod(
            context,
            [context, pending, makeJob = std::move(makeJob)]() mutable {
                // Runs on the keychain thread, so the job is created and started there as a child
                // of the context.
                QKeychain::Job *job = makeJob(context);
                // The job deletes itself after finishing, which also releases the handler's hold
                // on `pending`.
                job->setAutoDelete(true);
                job->setInsecureFallback(false);
                QObject::connect(job, &QKeychain::Job::finished, [pending](QKeychain::Job *finished) {
                    JobOutcome outcome{finished->error(), finished->errorString(), {}};
                    // The cast gives null for writes and removals, whose text stays empty.
                    if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                        outcome.text = read->textData();
                    pending->answer(std::move(outcome));
                });
                job->start();
            },
            Qt::QueuedConnection);
    }
    // This function's own reference must go before the wait. If the request is dropped, the
    // destructor run by the last owner is what ends get(); a reference kept here would make the
    // wait endless.
    pending.reset();
    return future.get();
}

// Without a session bus, or with no program owning the Secret Service name, the backend answers
// with the bus library's own words ("Failed to execute child process “dbus-launch”", "The name
// org.freedesktop.secrets was not provided by any .service files"): both mean that no keyring
// service is running, which is what the user can act on.
bool keyringServiceMissing(const QString &errorString)
{
    return errorString.contains(QLatin1String("org.freedesktop.secrets")) ||
           !QDBusConnection::sessionBus().isConnected();
}

// Callers deal with NoError first, and remove() also with EntryNotFound. A missing service
// reported under a general error code lands in the default branch, where the text or the bus
// decides between unavailable and failed.
SecretStoreError storeError(const JobOutcome &outcome)
{
    switch (outcome.error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return {SecretStoreError::Kind::unavailable, outcome.errorString};
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return {SecretStoreError::Kind::accessDenied, outcome.errorString};
    default:
        if (keyringServiceMissing(outcome.errorString))
            return {SecretStoreError::Kind::unavailable, outcome.errorString};
        return {SecretStoreError::Kind::failed, outcome.errorString};
    }
}

} // namespace

// An absent entry is a success holding an empty optional, so it stays distinct from an entry whose
// text is empty.
Expected<std::optional<QString>, SecretStoreError> KeychainSecretStore::get(const QString &service,
                                                                            const QString &account)
{
    const JobOutcome outcome = runJob([service, account](QObject *parent) {
        auto *job = new QKeychain::ReadPasswordJob(service, parent);
        job->setKey(account);
        return job;
    });
    if (outcome.error == QKeychain::NoError)
        return std::optional<QString>(outcome.text);
    if (outcome.error == QKeychain::EntryNotFound)
        return std::optional<QString>();
    return unexpected(storeError(outcome));
}

Status<SecretStoreError> KeychainSecretStore::set(const QString &service, const QString &account,
                                                  const QString &secret)
{
    const JobOutcome outcome = runJob([service, account, secret](QObject *parent) {
        auto *job = new QKeychain::WritePasswordJob(service, parent);
        job->setKey(account);
        job->setTextData(secret);
        return job;
    });
    if (outcome.error == QKeychain::NoError)
        return Ok{};
    return unexpected(storeError(outcome));
}

Status<SecretStoreError> KeychainSecretStore::remove(const QString &service, const QString &account)
{
    const JobOutcome outcome = runJob([service, account](QObject *parent) {
        auto *job = new QKeychain::DeletePasswordJob(service, parent);
        job->setKey(account);
        return job;
    });
    // Removing what is not there counts as done, so callers need not look first.
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)
        return Ok{};
    return unexpected(storeError(outcome));
}

// get(), set() and remove() pass here first, with m_mutex already held. The call is counted
// whether it fails or not. After failNextCalls(error, 2) the next two calls return the error and
// the third reaches the items.
std::optional<SecretStoreError> MemorySecretStore::takeFailure()
{
    ++m_calls;
    if (m_failuresLeft <= 0)
        return std::nullopt;
    --m_failuresLeft;
    return m_failure;
}

Expected<std::optional<QString>, SecretStoreError> MemorySecretStore::get(const QString &service,
                                                                          const QString &account)
{
    std::lock_guard lock(m_mutex);
    if (auto failure = takeFailure())
        return unexpected(*failure);
    const auto found = m_items.find({service, account});
    if (found == m_items.end())
        return std::optional<QString>();
    return std::optional<QString>(found->second);
}

Status<SecretStoreError> MemorySecretStore::set(const QString &service, const QString &account,
                                                const QString &secret)
{
    std::lock_guard lock(m_mutex);
    if (auto failure = takeFailure())
        return unexpected(*failure);
    m_items[{service, account}] = secret;
    return Ok{};
}

Status<SecretStoreError> MemorySecretStore::remove(const QString &service, const QString &account)
{
    std::lock_guard lock(m_mutex);
    if (auto failure = takeFailure())
        return unexpected(*failure);
    // Erasing an absent key does nothing, so this succeeds as the interface promises.
    m_items.erase({service, account});
    return Ok{};
}

// Replaces a failure still pending; a count of zero or less switches failing off.
void MemorySecretStore::failNextCalls(SecretStoreError error, int count)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
    m_failuresLeft = count;
}

int MemorySecretStore::itemCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_items.size());
}

// Includes the calls that returned a set failure.
int MemorySecretStore::callCount() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Built at the first call, which is thread-safe for a function's static, and shared from then on.
std::shared_ptr<SecretStore> defaultSecretStore()
{
    static const auto store = std::make_shared<KeychainSecretStore>();
    return store;
}

// Separate from defaultSecretStore(): nothing here copies items between the two, so callers choose
// where to write and where to look.
std::shared_ptr<SecretStore> sessionSecretStore()
{
    static const auto store = std::make_shared<MemorySecretStore>();
    return store;
}

} // namespace vm
