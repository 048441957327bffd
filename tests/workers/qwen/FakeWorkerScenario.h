#pragma once

// The stand-in worker's scenario for one test: the engine and the probe run the worker with
// the application's own environment, so the scenario travels in this process's environment.

#include <QByteArray>
#include <QString>

namespace vm::test {

inline const QString fakeWorkerPath = QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_sd_cli");

class FakeWorkerScenario {
public:
    explicit FakeWorkerScenario(const QString &json) { qputenv("FAKE_SD_SCENARIO", json.toUtf8()); }
    ~FakeWorkerScenario() { qunsetenv("FAKE_SD_SCENARIO"); }
    FakeWorkerScenario(const FakeWorkerScenario &) = delete;
    FakeWorkerScenario &operator=(const FakeWorkerScenario &) = delete;
};

} // namespace vm::test
