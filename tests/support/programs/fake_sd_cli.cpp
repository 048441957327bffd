// A stand-in for the image worker, for tests. It speaks the worker's command line and
// output, and does what the scenario in the environment variable FAKE_SD_SCENARIO asks: a
// JSON object, or "@" followed by the path of a file that holds one. Every member is
// optional:
//
//   "help"        text printed (to standard output) when run with --help; by default a help
//                 text with the three turbo capability markers and "sd-cli commit 1a2b3c4d"
//   "readyFile"   created as soon as the program runs, so a test knows it has started
//   "pidFile"     receives the program's process id (whole, before "readyFile" is made)
//   "argsFile"    receives {"arguments": [...], "environment": {...}, "workingFolder": "..."}
//   "output"      chunks written one write at a time, "chunkDelayMs" (default 30) apart and,
//                 when the output is a pipe, each only once the reader has taken the one
//                 before (at most 5 s), so that every chunk is read on its own however
//                 busy the machine is:
//                 a string goes to standard output; an object may give "text" or "hex"
//                 (raw bytes), "stream": "stderr", "repeat" (times to write it) and
//                 "delayMs" (its own pause)
//   "image"       what to write to the path after -o: "rgb" (the default), "rgba", "none",
//                 "empty" or "garbage"; the size comes from -W/-H (or "width"/"height"),
//                 and an "rgba" image has "alpha" (default 0) in its first pixel, 255 elsewhere
//   "sleepMs"     pause before ending
//   "ignoreTerm"  ignore SIGTERM
//   "signal"      end by raising this signal
//   "exit"        the exit status (default 0)

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>

#include "StandInSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using standin::valueAfter;

const char *const defaultHelp = "usage: sd-cli [arguments]\n"
                                "  --sigmas SIGMAS            custom sigma schedule\n"
                                "  --lora-apply-mode MODE     auto, immediately or at_runtime\n"
                                "  features: qwen21-split-mlp-lora-v1\n"
                                "sd-cli commit 1a2b3c4d\n";

json loadScenario()
{
    const char *text = std::getenv("FAKE_SD_SCENARIO");
    if (!text || !*text)
        return json::object();
    std::string source = text;
    if (source[0] == '@') {
        QFile file(QString::fromStdString(source.substr(1)));
        if (!file.open(QIODevice::ReadOnly))
            return json::object();
        source = file.readAll().toStdString();
    }
    json scenario = json::parse(source, nullptr, false);
    return scenario.is_object() ? scenario : json::object();
}

void writeAll(int fd, const QByteArray &bytes)
{
    standin::writeAll(fd, bytes.toStdString());
}

void pause(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void writeFile(const std::string &path, const QByteArray &bytes)
{
    QFile file(QString::fromStdString(path));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

void dumpInvocation(const json &scenario, const std::vector<std::string> &arguments)
{
    if (!scenario.contains("argsFile"))
        return;
    const json dump = {{"arguments", arguments},
                       {"environment", standin::environmentObject()},
                       {"workingFolder", QDir::currentPath().toStdString()}};
    writeFile(scenario["argsFile"].get<std::string>(), QByteArray::fromStdString(dump.dump()));
}

// Waits until a pipe holds nothing unread, or 5 s have passed; returns at once for anything
// that is not a pipe.
void waitUntilRead(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    for (int waited = 0; waited < 5000; ++waited) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void writeOutput(const json &scenario)
{
    const int chunkDelay = scenario.value("chunkDelayMs", 30);
    for (const json &chunk : scenario.value("output", json::array())) {
        QByteArray bytes;
        int fd = STDOUT_FILENO;
        int repeat = 1;
        int delay = chunkDelay;
        if (chunk.is_string()) {
            bytes = QByteArray::fromStdString(chunk.get<std::string>());
        } else {
            bytes = chunk.contains("hex") ? QByteArray::fromHex(QByteArray::fromStdString(chunk["hex"]))
                                          : QByteArray::fromStdString(chunk.value("text", std::string()));
            if (chunk.value("stream", std::string()) == "stderr")
                fd = STDERR_FILENO;
            repeat = chunk.value("repeat", 1);
            delay = chunk.value("delayMs", chunkDelay);
        }
        waitUntilRead(fd);
        for (int i = 0; i < repeat; ++i)
            writeAll(fd, bytes);
        pause(delay);
    }
}

void writeImage(const json &scenario, const std::vector<std::string> &arguments)
{
    const std::string path = valueAfter(arguments, "-o");
    const std::string kind = scenario.value("image", std::string("rgb"));
    if (path.empty() || kind == "none")
        return;
    if (kind == "empty") {
        writeFile(path, {});
        return;
    }
    if (kind == "garbage") {
        writeFile(path, "this is not an image");
        return;
    }
    const auto side = [&](const char *flag, const char *key) {
        const std::string given = valueAfter(arguments, flag);
        return scenario.value(key, given.empty() ? 64 : std::atoi(given.c_str()));
    };
    const bool alpha = kind == "rgba";
    QImage image(side("-W", "width"), side("-H", "height"),
                 alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    image.fill(QColor(40, 90, 160));
    if (alpha)
        image.setPixelColor(0, 0, QColor(200, 10, 10, scenario.value("alpha", 0)));
    image.save(QString::fromStdString(path), "PNG");
}

} // namespace

int main(int argc, char **argv)
{
    const json scenario = loadScenario();
    if (scenario.value("ignoreTerm", false))
        std::signal(SIGTERM, SIG_IGN);
    if (scenario.contains("pidFile")) {
        const std::string path = scenario["pidFile"].get<std::string>();
        writeFile(path + ".part", QByteArray::number(qint64(getpid())));
        std::rename((path + ".part").c_str(), path.c_str());
    }
    if (scenario.contains("readyFile"))
        writeFile(scenario["readyFile"].get<std::string>(), "ready");

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    dumpInvocation(scenario, arguments);
    if (arguments.size() == 1 && arguments[0] == "--help") {
        writeAll(STDOUT_FILENO, QByteArray::fromStdString(scenario.value("help", std::string(defaultHelp))));
    } else {
        writeOutput(scenario);
        writeImage(scenario, arguments);
    }
    pause(scenario.value("sleepMs", 0));
    if (scenario.contains("signal")) {
        std::signal(scenario["signal"].get<int>(), SIG_DFL);
        std::raise(scenario["signal"].get<int>());
    }
    return scenario.value("exit", 0);
}
