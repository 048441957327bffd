#pragma once

#include "platform/Expected.h"

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vm {

// Why the secret store could not do what was asked. A missing item is not an error: reads
// answer "none" and removals succeed.
struct SecretStoreError {
    enum class Kind {
        unavailable,  // no secret service on this desktop (or the application is shutting down)
        accessDenied, // the user or the service refused access
        failed,       // anything else the service reported
    };
    Kind kind = Kind::failed;
    QString detail; // the service's own words, for the log; never holds the secret

    bool operator==(const SecretStoreError &) const = default;
};

// A short developer-facing description; callers word their own user-facing sentences.
QString message(const SecretStoreError &error);

// Why the keyring did not do what was asked, as the middle of a user's sentence (no capital, no
// full stop): "no keyring service is running (GNOME Keyring or KWallet)", "access was refused",
// or the service's own words.
QString keyringFailureReason(const SecretStoreError &error);

// Generic passwords, one per (service, account), holding text.
//
// Threading: every call blocks until the store has answered and may be made from any thread,
// concurrently. A real secret service can take a while (or wait for the user to unlock the
// keyring), so the GUI thread never calls a store directly: run the call with
// runInBackground(...) and continue on the GUI thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored text, or none when there is no such item.
    virtual Expected<std::optional<QString>, SecretStoreError> get(const QString &service,
                                                                   const QString &account) = 0;
    // Stores the text, replacing any earlier item of the service and account.
    virtual Status<SecretStoreError> set(const QString &service, const QString &account,
                                         const QString &secret) = 0;
    // Removes the item; succeeds when there was none.
    virtual Status<SecretStoreError> remove(const QString &service, const QString &account) = 0;
};

// The desktop's secret service (Secret Service over libsecret, or KWallet), through QtKeychain.
// Secrets never fall back to a plain file. QtKeychain runs its jobs one at a time through a
// queue that belongs to one thread, so every instance hands its jobs to one process-wide
// thread with an event loop of its own and waits for the answer; the GUI thread is never
// involved. That thread stops when the application object is destroyed; later calls fail
// with `unavailable`.
class KeychainSecretStore final : public SecretStore {
public:
    Expected<std::optional<QString>, SecretStoreError> get(const QString &service,
                                                           const QString &account) override;
    Status<SecretStoreError> set(const QString &service, const QString &account,
                                 const QString &secret) override;
    Status<SecretStoreError> remove(const QString &service, const QString &account) override;
};

// Secrets held in memory: for tests, and for what the keyring could not keep (see
// sessionSecretStore()). A failure set with failNextCalls() is returned by that
// many following calls instead of touching the items.
class MemorySecretStore final : public SecretStore {
public:
    Expected<std::optional<QString>, SecretStoreError> get(const QString &service,
                                                           const QString &account) override;
    Status<SecretStoreError> set(const QString &service, const QString &account,
                                 const QString &secret) override;
    Status<SecretStoreError> remove(const QString &service, const QString &account) override;

    void failNextCalls(SecretStoreError error, int count = 1);
    int itemCount() const;
    int callCount() const;

private:
    std::optional<SecretStoreError> takeFailure();

    mutable std::mutex m_mutex;
    std::map<std::pair<QString, QString>, QString> m_items;
    std::optional<SecretStoreError> m_failure;
    int m_failuresLeft = 0;
    int m_calls = 0;
};

// The store the application uses: the desktop's secret service.
std::shared_ptr<SecretStore> defaultSecretStore();

// Secrets the keyring could not keep, held in memory until the process ends, so that a key the
// user gave goes on working for the session without being written anywhere.
std::shared_ptr<SecretStore> sessionSecretStore();

} // namespace vm
