// studio_road_bench: the memory of the application's own road to an image. It builds the root
// model as the window does (the same engine, history store and services), points it at a
// repository folder as if that had been downloaded, and presses RUN a number of times, waiting
// each time until the image is saved with its record. After each run it prints the process's
// peak resident memory during that run (the kernel's high-water mark, reset before the run) and
// what the process still holds. Compare the first figure with generation_bench on the same folder,
// preset, size and steps; the later runs load the model again and should hold no more.
//
//   generation_bench --generate sd15 --generate-only --preset stableDiffusion15 --repo DIR
//   studio_road_bench --repo DIR [--preset stableDiffusion15] [--steps 20] [--size 512x512]
//                     [--runs 2]
//
// The home folder is a temporary one: the folder is linked into its hub download folder, the
// history goes there too, and nothing of the user's is read or written.

#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "core/ModelPreset.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "shell/Session.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

using namespace vm;

namespace {

const char *const kHelp = R"(Usage: studio_road_bench --repo DIR [options]

Presses RUN in the Studio of the application's session (no window) on the repository folder DIR and
prints the peak resident memory of each run and what the process holds after it.

  --repo DIR      a repository folder in the diffusers layout (required; see generation_bench
                  --generate)
  --preset NAME   the preset the folder stands in for (default stableDiffusion15)
  --steps N       denoising steps (default 20)
  --size WxH      picture size in pixels (default 512x512)
  --guidance G    guidance weight (default 7.5)
  --runs N        how many times RUN is pressed (default 2)
)";

constexpr double MiB = 1024.0 * 1024.0;

struct Arguments {
    QString repo;
    ModelPreset preset = ModelPreset::stableDiffusion15;
    std::int64_t steps = 20;
    std::int64_t width = 512, height = 512;
    float guidance = 7.5f;
    int runs = 2;
};

Arguments parse(const QStringList &argv)
{
    Arguments a;
    auto value = [&](int &i) {
        if (i + 1 >= argv.size())
            throw std::invalid_argument(argv[i].toStdString() + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argv.size(); ++i) {
        const QString &flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (flag == "--repo") {
            a.repo = QFileInfo(value(i)).absoluteFilePath();
        } else if (flag == "--preset") {
            const QString name = value(i);
            bool found = false;
            for (const ModelPreset preset : allModelPresets())
                if (rawValue(preset) == name) {
                    a.preset = preset;
                    found = true;
                }
            if (!found)
                throw std::invalid_argument("no such preset: " + name.toStdString());
        } else if (flag == "--steps") {
            a.steps = value(i).toLongLong();
        } else if (flag == "--size") {
            const QStringList sides = value(i).split(u'x');
            if (sides.size() != 2)
                throw std::invalid_argument("--size takes WxH");
            a.width = sides[0].toLongLong();
            a.height = sides[1].toLongLong();
        } else if (flag == "--guidance") {
            a.guidance = value(i).toFloat();
        } else if (flag == "--runs") {
            a.runs = value(i).toInt();
        } else {
            throw std::invalid_argument("unknown argument: " + flag.toStdString());
        }
    }
    if (a.repo.isEmpty())
        throw std::invalid_argument("--repo is required (see --help)");
    return a;
}

// "VmRSS" or "VmHWM" of the process, in bytes.
double statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).simplified().split(' ').front().toDouble() * 1024;
    return 0;
}

// From here the high-water mark counts what comes next only.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        throw std::runtime_error("cannot reset the peak resident size (/proc/self/clear_refs)");
}

// Presses RUN and waits until the run has ended (its image saved or its failure shown).
QString run(Session &model)
{
    model.studio().generate();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!model.studio().isStudioBusy())
            loop.quit();
    });
    poll.start();
    loop.exec();
    return model.sessionModel().isPresentingError() ? model.sessionModel().errorMessage() : QString();
}

int benchmark(const Arguments &a)
{
    const nebulith::PresetSettings settings = nebulith::presetSettings(a.preset);
    const Paths paths = Paths::fromEnvironment();
    const QString link =
        paths.hubDownloadFolder() + u'/' +
        QString::fromUtf8(settings.repositoryId.data(), qsizetype(settings.repositoryId.size()));
    QDir().mkpath(QFileInfo(link).path());
    if (!QFile::link(a.repo, link))
        throw std::runtime_error("cannot link the repository into the download folder");

    Session::Dependencies dependencies;
    dependencies.paths = paths;
    dependencies.secrets = std::make_shared<MemorySecretStore>();
    auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
    Session model(std::move(store), MacHardwareProfile::current(), std::move(dependencies));
    model.studio().selectPreset(a.preset);
    model.studio().setPrompt(
        QStringLiteral("a highly detailed oil painting of a castle on a mountain at sunset"));
    model.studio().setNegativePrompt(QStringLiteral("blurry, low quality, watermark"));
    model.studio().setSteps(a.steps);
    model.studio().setGuidance(a.guidance);
    model.studio().setSeedText(QStringLiteral("42"));
    model.studio().setWidth(a.width);
    model.studio().setHeight(a.height);

    std::printf("preset %s, %lldx%lld, %lld steps, guidance %.2f, this computer's profile (%.1f GiB)\n",
                rawValue(a.preset).toStdString().c_str(), (long long)a.width, (long long)a.height,
                (long long)a.steps, a.guidance,
                double(MacHardwareProfile::current().physicalMemoryBytes) / (1024 * MiB));
    std::printf("resident before the first run: %.0f MiB\n", statusBytes("VmRSS:") / MiB);
    double firstPeak = 0;
    for (int i = 1; i <= a.runs; ++i) {
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        const QString failure = run(model);
        if (!failure.isEmpty()) {
            std::fprintf(stderr, "run %d failed: %s\n", i, failure.toStdString().c_str());
            return 1;
        }
        const double peak = statusBytes("VmHWM:");
        if (i == 1)
            firstPeak = peak;
        std::printf(
            "run %d: %.1f s, peak resident %.0f MiB (%+.0f MiB against run 1), resident after %.0f MiB, "
            "%zu records\n",
            i, double(timer.elapsed()) / 1000, peak / MiB, (peak - firstPeak) / MiB,
            statusBytes("VmRSS:") / MiB, model.sessionModel().history().size());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // A home folder of its own, set before anything reads the environment.
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", QFile::encodeName(home.path()));
    for (const char *variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DOCUMENTS_DIR"})
        qunsetenv(variable);
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return benchmark(parse(app.arguments()));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "studio_road_bench: %s\n", error.what());
        return 2;
    }
}
