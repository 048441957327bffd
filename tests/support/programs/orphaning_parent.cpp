// A stand-in for the application dying with a child still running: it starts the program named
// by its second and later arguments through the application's process runner, writes the
// child's process id to the file named by its first argument, and then kills itself, as a
// crash would end it, without stopping the child.

#include "platform/ProcessRunner.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    vm::ProcessSpec spec;
    spec.program = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i)
        spec.arguments << QString::fromLocal8Bit(argv[i]);
    // Never destroyed: its destructor would stop the child.
    auto *child = new vm::ChildProcess(spec);
    if (!child->start())
        return 3;
    const QString pidFile = QString::fromLocal8Bit(argv[1]);
    QFile file(pidFile + ".part");
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(qint64(child->processId()))) <= 0)
        return 4;
    file.close();
    std::rename(QFile::encodeName(pidFile + ".part").constData(), QFile::encodeName(pidFile).constData());
    std::raise(SIGKILL);
    return 5;
}
