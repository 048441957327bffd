#pragma once

namespace vm {

// The software updater the application object makes at start-up: started unless the process
// runs under a test harness, and asked to check when the user chooses "Check for Updates…".
class Updater {
public:
    virtual ~Updater() = default;
    virtual void start() = 0;
    virtual bool isStarted() const = 0;
    virtual void checkForUpdates() = 0;
};

// Whether the updater starts: not when the environment holds "XCTestConfigurationFilePath",
// whatever its value.
bool updaterShouldStart();

// On Linux the package manager that installed the application brings its updates, so the
// updater only says so when asked.
class PackageUpdater final : public Updater {
public:
    explicit PackageUpdater(bool startUpdater);
    void start() override { m_started = true; }
    bool isStarted() const override { return m_started; }
    // Opens a small, non-modal note over the active window.
    void checkForUpdates() override;
    int checks() const { return m_checks; }

private:
    bool m_started = false;
    int m_checks = 0;
};

} // namespace vm
