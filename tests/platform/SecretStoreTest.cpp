/*
 * Exercises secret storage through its result values: every call yields either a value or an
 * error, and a missing item is a successful empty optional. The in-memory store is checked first
 * for its keying and for its injected errors, then the wording of errors, and last the keychain
 * store with its bus address pointed at a socket that does not exist. That last test changes the
 * process environment, so the address has to be set before the store is built and its threads
 * start.
 */
#include "platform/SecretStore.h"
#include "platform/Async.h"

#include <QFuture>
#include <gtest/gtest.h>

#include <vector>

using namespace vm;

namespace {

const QString service = QStringLiteral("org.example.Vellumark.test");

TEST(MemorySecretStore, StoresReplacesAndRemovesOneItemPerServiceAndAccount)
{
    MemorySecretStore store;
    ASSERT_TRUE(store.get(service, "a").hasValue());
    EXPECT_FALSE(store.get(service, "a").value().has_value());

    ASSERT_TRUE(store.set(service, "a", "first").hasValue());
    ASSERT_TRUE(store.set(service, "b", "other").hasValue());
    ASSERT_TRUE(store.set("org.example.other", "a", "elsewhere").hasValue());
    // Setting a pair that is already there replaces its value, so the four sets leave three items:
    // a and b under this service and a under the other. The non-ASCII text must come back
    // unchanged.
    ASSERT_TRUE(store.set(service, "a", "s\u00e9cret \u2713").hasValue());
    EXPECT_EQ(store.get(service, "a").value(), std::optional<QString>("s\u00e9cret \u2713"));
    EXPECT_EQ(store.get(service, "b").value(), std::optional<QString>("other"));
    EXPECT_EQ(store.get("org.example.other", "a").value(), std::optional<QString>("elsewhere"));
    EXPECT_EQ(store.itemCount(), 3);

    ASSERT_TRUE(store.remove(service, "a").hasValue());
    EXPECT_FALSE(store.get(service, "a").value().has_value());
    EXPECT_TRUE(store.remove(service, "a").hasValue()) << "removing a missing item succeeds";
    EXPECT_EQ(store.itemCount(), 2);
}

TEST(MemorySecretStore, InjectedFailuresAreReturnedForTheGivenNumberOfCalls)
{
    MemorySecretStore store;
    ASSERT_TRUE(store.set(service, "a", "kept").hasValue());
    const SecretStoreError denied{SecretStoreError::Kind::accessDenied, "locked"};
    store.failNextCalls(denied, 2);
    const auto read = store.get(service, "a");
    ASSERT_FALSE(read.hasValue());
    EXPECT_EQ(read.error(), denied);
    EXPECT_FALSE(store.remove(service, "a").hasValue());
    // The get and the remove used up the two failures, so this call works again. The value is
    // still there because a failed remove deletes nothing.
    EXPECT_EQ(store.get(service, "a").value(), std::optional<QString>("kept"));
    // Failed calls count too: set, get, remove and get make 4.
    EXPECT_EQ(store.callCount(), 4);
}

TEST(SecretStoreError, MessageNamesTheKindAndCarriesTheDetail)
{
    EXPECT_EQ(message({SecretStoreError::Kind::unavailable, {}}), "No secret service is available.");
    EXPECT_EQ(message({SecretStoreError::Kind::accessDenied, "user refused"}),
              "Access to the secret service was denied: user refused");
}

// With no reachable session bus every call must come back as an error value (a failed read is
// not "no item") and never hang, even from several threads at once while this thread waits
// without running an event loop.
TEST(KeychainSecretStore, AnswersWithErrorsFromBackgroundThreadsWhenNoServiceIsReachable)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vellumark-test-bus");
    qunsetenv("DISPLAY");
    KeychainSecretStore store;
    std::vector<QFuture<int>> calls;
    for (int i = 0; i < 6; ++i) {
        // The lambda holds the store by reference, so the waits below must be over before the
        // store goes out of scope.
        calls.push_back(runInBackground([&store, i] {
            const QString account = QStringLiteral("account-%1").arg(i);
            int failures = 0;
            failures += store.set(service, account, "secret").hasValue() ? 0 : 1;
            failures += store.get(service, account).hasValue() ? 0 : 1;
            failures += store.remove(service, account).hasValue() ? 0 : 1;
            return failures;
        }));
    }
    for (auto &call : calls) {
        call.waitForFinished();
        // The bound is 2 and not 3 because the remove may end either way.
        EXPECT_GE(call.result(), 2) << "set and get cannot succeed without a secret service";
    }
    // And the user reads why in words to act on, not the bus library's.
    const auto written = store.set(service, QStringLiteral("account"), QStringLiteral("secret"));
    ASSERT_FALSE(written.hasValue());
    EXPECT_EQ(written.error().kind, SecretStoreError::Kind::unavailable)
        << message(written.error()).toStdString();
    EXPECT_EQ(keyringFailureReason(written.error()),
              QStringLiteral("no keyring service is running (GNOME Keyring or KWallet)"));
}

} // namespace
