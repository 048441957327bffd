#pragma once

// Panels that answer from a script, recording what each was asked.

#include "platform/FileDialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vm::test {

class FakeFileDialogs final : public FileDialogs {
public:
    // Answers of the next panels (none: the user cancels).
    std::optional<QString> saveAnswer;
    std::optional<QStringList> openFilesAnswer;

    // What was asked.
    int saveCalls = 0;
    int openFilesCalls = 0;
    QList<FileKind> lastKinds;
    QString lastProposedName;

    std::optional<QString> saveFile(const QList<FileKind> &kinds, const QString &proposedName) override
    {
        ++saveCalls;
        lastKinds = kinds;
        lastProposedName = proposedName;
        return saveAnswer;
    }
    std::optional<QString> openFile(const QList<FileKind> &kinds) override
    {
        lastKinds = kinds;
        return std::nullopt;
    }
    std::optional<QStringList> openFiles(const QList<FileKind> &kinds) override
    {
        ++openFilesCalls;
        lastKinds = kinds;
        return openFilesAnswer;
    }
    std::optional<QString> chooseFolder(const QString &) override { return std::nullopt; }
};

} // namespace vm::test
